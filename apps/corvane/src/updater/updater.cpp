#include "updater/updater.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "updater/apply_update.h"

namespace corvane {

namespace {
constexpr std::size_t kMaxLastCheckFile = 4096;
}  // namespace

std::filesystem::path updater_data_dir(const std::filesystem::path& program_folder) {
    const auto data = program_folder / "data";
    const auto folder = data / "actualizacion";
    // The data folder holds secrets: when we are the ones to make it, keep it ours.
    (void)folder_create_private(data);
    // Downloads, the installer copy and its backups would otherwise land
    // wherever the link leads, and be deleted there.
    const LinkSetAside moved = updater_set_aside_link(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A link that could not be set aside still leads elsewhere: its log would
    // be written there, so nothing is.
    if (moved.was_link && !moved.aside.empty())
        install_log_append(folder / "actualizacion.log", updater_set_aside_text(moved, folder));
    return folder;
}

LinkSetAside updater_set_aside_link(const std::filesystem::path& path) {
    LinkSetAside r;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return r;
    r.was_link = true;
    const std::string name = path.filename().string();
    int err = EEXIST;
    for (int n = 1; n <= 100 && err == EEXIST; ++n) {
        const auto aside =
            path.parent_path() / (n == 1 ? name + ".enlace" : fmt::format("{}.enlace-{}", name, n));
        err = file_rename_noreplace(path, aside);
        if (err == 0) r.aside = aside;
    }
    if (err != 0) r.error = platform_errno_text(err);
    return r;
}

std::string updater_set_aside_text(const LinkSetAside& r, const std::filesystem::path& path) {
    if (!r.aside.empty()) {
        return fmt::format(
            "Se apartó {}: era un enlace, y Corvane no trabaja a través de enlaces en su carpeta "
            "de actualización; quedó como {}",
            path.filename().string(), r.aside.filename().string());
    }
    return fmt::format("No se pudo apartar {}, que es un enlace: {}", path.filename().string(),
                       r.error);
}

std::uint64_t updater_read_last_check(const std::filesystem::path& update_folder) {
    // A time in seconds and some white space: anything longer is not ours.
    auto raw = file_read_up_to(update_folder / kLastCheckFileName, kMaxLastCheckFile + 1);
    if (!raw || raw->size() > kMaxLastCheckFile || !utf8_valid(*raw)) return 0;
    const std::string trimmed = utf8_trim(*raw);
    return parse_decimal(trimmed).value_or(0);
}

void updater_remove_old_exe(const std::filesystem::path& path, std::chrono::milliseconds pause) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::this_thread::sleep_for(pause);
        // Files only, as the program file is: a folder of that name stays.
        if (file_remove(path) == 0) return;
    }
}

void wait_for_pid(std::uint32_t pid, std::chrono::milliseconds limit) {
    if (pid == 0) return;
    process_wait_exit(pid, limit);
}

}  // namespace corvane
