#include "platform/shell_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/posix_spawn_clean.h"
#include "platform/processes.h"

namespace corvane {

namespace {

// An opener that fails this soon after its start showed nothing.
constexpr std::chrono::seconds kOpenerStartWindow{20};

// What an opener (and the editor it may keep running) writes stays bounded.
constexpr std::uintmax_t kOpenerOutputLimit = 1u << 20;

// The dialog's path comes back on its standard output; nothing else is read.
constexpr std::size_t kMaxAnswer = 64 * 1024;

struct Captured {
    bool ran = false;
    int exit_code = -1;
    std::string out;
};

// Runs the program with its standard output on a pipe and waits for it.
Captured run_capturing(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    Captured c;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    pid_t pid = 0;
    int err_fd = spawn_output_log_open();
    if (err_fd < 0) err_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int rc = spawn_clean(exe, args, {}, fds[1], err_fd, pid);
    ::close(fds[1]);
    if (err_fd >= 0) ::close(err_fd);
    if (rc != 0) {
        ::close(fds[0]);
        return c;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c.out.size() < kMaxAnswer) c.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.ran = true;
    c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

}  // namespace

std::optional<std::filesystem::path> shell_find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

bool shell_open(std::string_view target, std::function<void(const std::string&)> on_failure) {
    auto opener = shell_find_program("xdg-open");
    if (!opener) return false;
    const auto started = std::chrono::steady_clock::now();
    const SpawnResult r = process_spawn_watched(
        *opener, {std::string(target)}, "/", process_output_log(),
        [started, on_failure = std::move(on_failure)](ProcessEnd end) {
            if (!on_failure || (!end.signalled && end.code == 0)) return;
            // One that ends with a failure later showed the target and was
            // closed by the user.
            if (std::chrono::steady_clock::now() - started > kOpenerStartWindow) return;
            on_failure(end.signalled ? fmt::format("xdg-open terminó por la señal {}", end.code)
                                     : fmt::format("xdg-open terminó con el código {}", end.code));
        },
        kOpenerOutputLimit);
    return r.ok;
}

std::optional<std::string> shell_pick_folder(std::string_view title) {
    Captured c;
    if (auto zenity = shell_find_program("zenity")) {
        c = run_capturing(*zenity, {"--file-selection", "--directory", "--title=" + std::string(title)});
    } else if (auto kdialog = shell_find_program("kdialog")) {
        c = run_capturing(*kdialog, {"--getexistingdirectory", ".", "--title", std::string(title)});
    } else {
        return std::nullopt;
    }
    // Exit code 1 is the cancel button.
    if (!c.ran || c.exit_code != 0) return std::nullopt;
    std::string out = std::move(c.out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty() || out.find('\n') != std::string::npos || out.front() != '/') return std::nullopt;
    return out;
}

}  // namespace corvane
