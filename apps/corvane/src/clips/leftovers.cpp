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
#include "platform/files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// `text` is `form` with each '9' standing for one digit.
bool digits_like(std::string_view text, std::string_view form) {
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == '9' ? !is_digit(text[i]) : text[i] != form[i]) return false;
    return true;
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    return true;
}

// Takes `prefix` off the front of `text` when it is there.
bool take(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// What follows the clock time in the name of a clip the saver writes into
// `folder`: the word of the clip and the number of a second clip within the
// same second ("_2" for manual clips, "-2" for automatic ones).
bool own_word_and_number(std::string_view folder, std::string_view rest) {
    char mark = '-';
    if (folder == "Manual") {
        if (!take(rest, "manual")) return false;
        mark = '_';
    } else if (folder == "Muertes") {
        if (!take(rest, "muerte") && !take(rest, "derribo")) return false;
    } else if (folder == "Bajas") {
        if (take(rest, "bajas-x")) {
            std::size_t n = 0;
            while (n < rest.size() && is_digit(rest[n])) ++n;
            if (n == 0) return false;
            rest.remove_prefix(n);
        } else if (!take(rest, "baja")) {
            return false;
        }
    } else {
        return false;
    }
    return rest.empty() || (rest.front() == mark && all_digits(rest.substr(1)));
}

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

    void remove(int dir, const char* name, const fs::path& shown, bool part) {
        if (::unlinkat(dir, name, 0) != 0) return;
        ++removed;
        log(part ? leftover_part_removed_line(shown) : removed_line("una copia temporal de la configuración", shown));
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
                    remove(::dirfd(d), e->d_name, folder / e->d_name, true);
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
    std::vector<std::string> parts;
    for (const fs::path& p : relative) {
        if (parts.size() == 3) return false;
        parts.push_back(p.string());
    }
    if (parts.size() != 3) return false;
    const std::string_view day = parts[0];
    const std::string_view folder = parts[1];
    std::string_view name = parts[2];
    if (!digits_like(day, "9999-99-99")) return false;
    if (!take(name, "CRVN_") || !take(name, day) || !take(name, "_")) return false;
    if (name.size() < 9 || !digits_like(name.substr(0, 8), "99-99-99") || name[8] != '_') return false;
    name.remove_prefix(9);
    // The voice track's name is the clip's stem followed by "_mic.m4a".
    if (name.ends_with("_mic.m4a.part")) {
        name.remove_suffix(13);
    } else if (name.ends_with(".mp4.part")) {
        name.remove_suffix(9);
    } else {
        return false;
    }
    return own_word_and_number(folder, name);
}

bool leftover_is_ini_copy_name(std::string_view name, std::string_view ini_name) {
    return file_replace_is_temp_name(name, ini_name);
}

std::size_t leftovers_remove(const fs::path& clips_folder, const fs::path& ini, std::time_t now,
                             std::chrono::seconds margin, const std::function<void(std::string_view)>& log) {
    Sweep sweep{now - static_cast<std::time_t>(margin.count()), log};

    // The settings are written beside the file the path leads to.
    std::error_code ec;
    fs::path target = fs::canonical(ini, ec);
    if (ec) target = ini;
    const fs::path ini_folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string ini_name = target.filename().string();
    if (const int dir = ::open(ini_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        if (DIR* d = ::fdopendir(dir)) {
            std::vector<std::string> found;
            while (dirent* e = ::readdir(d))
                if (leftover_is_ini_copy_name(e->d_name, ini_name)) found.emplace_back(e->d_name);
            for (const std::string& name : found)
                if (old_file(::dirfd(d), name.c_str(), sweep.before))
                    sweep.remove(::dirfd(d), name.c_str(), ini_folder / name, false);
            ::closedir(d);
        } else {
            ::close(dir);
        }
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
