#include "clips/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "clips/library.h"
#include "platform/files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A regular file of the open folder, not a link, last written before `before`.
bool old_file(int dir, const char* name, std::time_t before) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec < before;
}

std::string removed_line(std::string_view what, const fs::path& path) {
    return fmt::format("[CORVANE] Se borró {} que dejó una sesión interrumpida: {}", what, utf8_lossy(path.string()));
}

struct Sweep {
    std::time_t before;
    const std::function<void(std::string_view)>& log;
    std::size_t removed = 0;
    std::size_t foreign = 0;  // part files left as not the program's
    fs::path first_foreign{};

    // `what`: none for a part file.
    void remove(int dir, const char* name, const fs::path& shown, std::string_view what = {}) {
        if (::unlinkat(dir, name, 0) != 0) return;
        ++removed;
        log(what.empty() ? leftover_part_removed_line(shown) : removed_line(what, shown));
    }

    // `dir` is closed here; `relative` is its place below the clips folder.
    void parts_below(int dir, const fs::path& folder, const fs::path& relative, int depth) {
        DIR* d = ::fdopendir(dir);
        if (!d) {
            ::close(dir);
            return;
        }
        std::vector<std::string> subs;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (leftover_is_part_name(name)) {
                if (!leftover_is_own_part(relative / e->d_name)) {
                    if (foreign++ == 0) first_foreign = folder / e->d_name;
                } else if (old_file(::dirfd(d), e->d_name, before)) {
                    remove(::dirfd(d), e->d_name, folder / e->d_name);
                }
                continue;
            }
            // A file system that does not tell an entry's type (FUSE, network)
            // leaves the question to the opening, which never takes a link.
            if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) subs.emplace_back(name);
        }
        // Deep enough for any tree a person makes; a bound all the same.
        if (depth < 64) {
            for (const std::string& s : subs) {
                const int sub = ::openat(::dirfd(d), s.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) parts_below(sub, folder / s, relative / s, depth + 1);
            }
        }
        ::closedir(d);
    }
};

}  // namespace

std::string leftover_part_removed_line(const fs::path& path) {
    return removed_line("un clip a medio guardar", path);
}

bool leftover_is_part_name(std::string_view name) {
    if (name.size() <= 9) return false;
    const std::string tail = ascii_lower(name.substr(name.size() - 9));
    return tail == ".mp4.part" || tail == ".m4a.part";
}

bool leftover_is_own_part(const fs::path& relative) {
    // The clip or voice track being written is named after its clip: the
    // clip's own name rule says whose it is.
    std::string name = relative.generic_string();
    if (name.ends_with(".mp4.part")) {
        name.resize(name.size() - 5);
    } else if (name.ends_with("_mic.m4a.part")) {
        name.replace(name.size() - 13, 13, ".mp4");
    } else {
        return false;
    }
    return clips_is_own_clip_name(name);
}

std::size_t leftovers_remove(const fs::path& clips_folder, const std::vector<ReplacedFile>& replaced, std::time_t now,
                             std::chrono::seconds margin, const std::function<void(std::string_view)>& log) {
    Sweep sweep{now - static_cast<std::time_t>(margin.count()), log};

    // A file replaced whole is written beside the file its writer replaces
    // (the one a link leads to, for a writer that follows links), under a
    // temporary name of the program's own.
    for (const ReplacedFile& file : replaced) {
        fs::path target = file.path;
        if (file.follows_links) {
            std::error_code ec;
            target = fs::canonical(file.path, ec);
            if (ec) target = file.path;
        }
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        const std::string file_name = target.filename().string();
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        DIR* d = ::fdopendir(dir);
        if (!d) {
            ::close(dir);
            continue;
        }
        std::vector<std::string> found;
        while (dirent* e = ::readdir(d))
            if (file_replace_is_temp_name(e->d_name, file_name)) found.emplace_back(e->d_name);
        for (const std::string& name : found)
            if (old_file(::dirfd(d), name.c_str(), sweep.before))
                sweep.remove(::dirfd(d), name.c_str(), folder / name, file.what);
        ::closedir(d);
    }

    if (!clips_folder.empty()) {
        const int dir = ::open(clips_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) sweep.parts_below(dir, clips_folder, fs::path(), 0);
    }
    if (sweep.foreign > 0)
        log(fmt::format("[CORVANE] Se dejaron sin tocar {} archivo(s) «.part» que Corvane no escribió (ni su nombre "
                        "ni su carpeta son los de un clip a medio guardar), por ejemplo: {}",
                        sweep.foreign, utf8_lossy(sweep.first_foreign.string())));
    return sweep.removed;
}

}  // namespace corvane
