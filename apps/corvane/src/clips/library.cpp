#include "clips/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "clips/history.h"
#include "clips/leftovers.h"
#include "platform/error.h"
#include "platform/files.h"

namespace corvane {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

std::mutex g_ops_mutex;
ClipsFileOps g_ops;

ClipsFileOps current_ops() {
    std::lock_guard lock(g_ops_mutex);
    return g_ops;
}

// Sidecars are read, changed and written back by the viewer and the clips
// page at the same time; one writer at a time keeps a flag change from
// undoing another.
std::mutex g_sidecar_mutex;

std::string errno_text(int err) {
    return platform_errno_text(err);
}

std::uint64_t filetime_of(const struct timespec& t) {
    constexpr std::int64_t kUnixToFiletime = 11'644'473'600;
    const std::int64_t secs = static_cast<std::int64_t>(t.tv_sec) + kUnixToFiletime;
    if (secs < 0) return 0;
    return static_cast<std::uint64_t>(secs) * 10'000'000 +
           static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

bool is_mp4_name(const std::string& name) {
    const fs::path ext = fs::path(name).extension();
    return ascii_lower(ext.string()) == ".mp4";
}

// When this process began, wall-clock: a ".mp4.part" last written before it
// was left by an earlier run that ended mid-save.
const std::time_t g_process_start = std::time(nullptr);
constexpr std::time_t kStalePartQuiet = 60;

// A half-written clip from a run that crashed: written before this run began
// and untouched for a minute (so a clock set back never takes the file a save
// of this run is writing).
bool is_stale_part(const struct stat& st) {
    const std::time_t written = st.st_mtim.tv_sec;
    return S_ISREG(st.st_mode) && written < g_process_start &&
           std::time(nullptr) - written > kStalePartQuiet;
}

// `relative`: the folder's place below the clips folder.
void scan_dir(const fs::path& folder, const fs::path& relative, int dir_fd, std::vector<ClipRecord>& out) {
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path full = folder / name;
        struct stat st {};
        const bool have = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (have && S_ISDIR(st.st_mode)) {
            const int sub =
                ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) scan_dir(full, relative / name, sub, out);
            continue;
        }
        if (have && leftover_is_own_part(relative / name) && is_stale_part(st)) {
            if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) log_line(leftover_part_removed_line(full));
            continue;
        }
        if (!is_mp4_name(name)) continue;
        ClipRecord r;
        r.path = full;
        if (have && S_ISLNK(st.st_mode)) {
            // A clip placed here as a link counts with what it points to; a
            // link to nothing, or to anything but a file, counts as empty.
            struct stat target {};
            if (::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0 && S_ISREG(target.st_mode)) {
                st = target;
            } else {
                st.st_size = 0;
            }
        }
        if (have) {
            r.size = static_cast<std::uint64_t>(st.st_size);
            r.modified = filetime_of(st.st_mtim);
        }
        // Relative to the open folder: no second walk of the whole path.
        struct stat mic {};
        if (::fstatat(::dirfd(dir), clips_mic_path(name).c_str(), &mic, 0) == 0)
            r.size += static_cast<std::uint64_t>(mic.st_size);
        out.push_back(std::move(r));
    }
    ::closedir(dir);
}

// Whole file as bytes; errno in *err when it cannot be read. Only a regular
// file is read: a FIFO or a device put in a sidecar's or the history's place
// would make the reader wait forever or read without end.
std::optional<std::string> read_file(const fs::path& path, int* err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = errno;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::mutex& clips_sidecar_mutex() { return g_sidecar_mutex; }

void clips_set_file_ops_for_tests(ClipsFileOps ops) {
    std::lock_guard lock(g_ops_mutex);
    g_ops = std::move(ops);
}

void clips_scan_folder(const fs::path& folder, std::vector<ClipRecord>& out) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    scan_dir(folder, fs::path(), fd, out);
}

bool clips_name_listable(const fs::path& clip) {
    const std::string& name = clip.native();
    if (utf8_valid(name)) return true;
    static std::mutex* mutex = new std::mutex;  // leaked: connection threads may run at exit
    static auto* told = new std::set<std::string>;
    {
        std::lock_guard lock(*mutex);
        // A folder of thousands such files would otherwise grow this without end.
        if (told->size() >= 1000 || !told->insert(name).second) return false;
    }
    log_line(fmt::format("[AVISO] Clips: {} no aparece en la lista: su nombre no es texto UTF-8 válido. "
                         "Renómbralo para verlo en Corvane.",
                         name));
    return false;
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "n" of a "_n"/"-n" that tells two clips apart: 2 or more, no leading zero.
bool is_clip_number(std::string_view s) {
    return s.size() <= 9 && all_digits(s) && s[0] != '0' && s != "1";
}

// Digits at the given places, '-' elsewhere: "YYYY-MM-DD", "HH-MM-SS".
bool is_dashed(std::string_view s, std::size_t size, std::initializer_list<std::size_t> dashes) {
    if (s.size() != size) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = std::find(dashes.begin(), dashes.end(), i) != dashes.end();
        if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

bool is_date(std::string_view s) { return is_dashed(s, 10, {4, 7}); }

// The program's clip stem "CRVN_{date}_{time}_{rest}" split as its date and
// the rest after the time; none for any other stem.
std::optional<std::pair<std::string_view, std::string_view>> split_clip_stem(
    std::string_view stem) {
    constexpr std::string_view kPrefix = "CRVN_";
    if (!stem.starts_with(kPrefix)) return std::nullopt;
    stem.remove_prefix(kPrefix.size());
    if (stem.size() < 10 + 1 + 8 + 2) return std::nullopt;
    const std::string_view date = stem.substr(0, 10);
    if (!is_date(date) || stem[10] != '_' || !is_dashed(stem.substr(11, 8), 8, {2, 5}) ||
        stem[19] != '_')
        return std::nullopt;
    return std::pair{date, stem.substr(20)};
}

// The word and the number of a "{word}[_n|-n]" tail; the number is empty
// when there is none.
std::pair<std::string_view, std::string_view> split_clip_number(std::string_view rest) {
    const std::size_t sep = rest.find_last_of("_-");
    if (sep != std::string_view::npos && sep > 0 && is_clip_number(rest.substr(sep + 1)))
        return {rest.substr(0, sep), rest.substr(sep + 1)};
    return {rest, {}};
}

bool is_automatic_word(std::string_view kind_folder, std::string_view word) {
    if (kind_folder == "Muertes") return word == "muerte" || word == "derribo";
    if (kind_folder != "Bajas") return false;
    if (word == "baja") return true;
    constexpr std::string_view kStreak = "bajas-x";
    return word.starts_with(kStreak) && is_clip_number(word.substr(kStreak.size()));
}

bool is_dir_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name that cannot be looked at (no permission) counts as used.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Whether a clip name is in use: the clip, a clip being written under it, or
// a companion left without its clip (a new clip must not take over another's
// marks, analysis or voice).
bool clip_name_taken(const fs::path& clip) {
    return exists_no_follow(clip) || exists_no_follow(clip.string() + ".part") ||
           exists_no_follow(clips_sidecar_path(clip)) ||
           exists_no_follow(clips_analysis_path(clip)) || exists_no_follow(clips_mic_path(clip));
}

}  // namespace

bool clips_is_own_clip_name(std::string_view relative) {
    const std::size_t a = relative.find('/');
    if (a == std::string_view::npos) return false;
    const std::size_t b = relative.find('/', a + 1);
    if (b == std::string_view::npos || relative.find('/', b + 1) != std::string_view::npos)
        return false;
    const std::string_view day = relative.substr(0, a);
    const std::string_view kind = relative.substr(a + 1, b - a - 1);
    std::string_view file = relative.substr(b + 1);
    if (!is_date(day) || !file.ends_with(".mp4")) return false;
    file.remove_suffix(4);
    const auto parts = split_clip_stem(file);
    if (!parts || parts->first != day) return false;
    const auto [word, number] = split_clip_number(parts->second);
    // Manual clips were only ever numbered "_{n}".
    if (kind == "Manual") return word == "manual" && (number.empty() || parts->second[word.size()] == '_');
    return is_automatic_word(kind, word);
}

bool clips_is_automatic_name(std::string_view relative) {
    return clips_is_own_clip_name(relative) && relative.find("/Manual/") == std::string_view::npos;
}

bool clips_is_automatic(const fs::path& clips_folder, const fs::path& clip) {
    const fs::path relative = clip.lexically_relative(clips_folder);
    if (relative.empty() || !clips_is_automatic_name(relative.generic_string())) return false;
    // A link is never the program's: it writes files, and the folders of a
    // day and a kind, and nothing else.
    struct stat st {};
    return ::lstat(clip.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           is_dir_no_follow(clip.parent_path()) &&
           is_dir_no_follow(clip.parent_path().parent_path());
}

std::string clips_free_clip_name(const fs::path& clips_folder, std::string_view wanted,
                                 std::uint32_t first, std::uint32_t* number) {
    std::string_view stem = wanted.ends_with(".mp4") ? wanted.substr(0, wanted.size() - 4) : wanted;
    if (first <= 1 && !clip_name_taken(clips_folder / std::string(wanted))) {
        if (number) *number = 1;
        return std::string(wanted);
    }
    // A numbered name of the program's counts on from its plain stem.
    const std::size_t slash = stem.rfind('/');
    const std::string_view file = stem.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (const auto parts = split_clip_stem(file)) {
        const auto [word, n] = split_clip_number(parts->second);
        if (!n.empty()) stem.remove_suffix(n.size() + 1);
    }
    // Bounded: in a folder that cannot be looked at every name seems used;
    // the writer's final step never replaces a file in any case.
    const std::uint32_t from = std::max<std::uint32_t>(first, 2);
    std::uint32_t n = from;
    std::string name = fmt::format("{}_{}.mp4", stem, n);
    while (clip_name_taken(clips_folder / name) && n - from < 10'000) {
        ++n;
        name = fmt::format("{}_{}.mp4", stem, n);
    }
    if (number) *number = n;
    return name;
}

Json clips_disk_usage_json(const fs::path& clips_folder, std::uint64_t limit_gb) {
    std::vector<ClipRecord> records;
    clips_scan_folder(clips_folder, records);
    std::uint64_t auto_bytes = 0, archived_bytes = 0, manual_bytes = 0;
    std::uint32_t auto_n = 0, archived_n = 0, manual_n = 0;
    for (const ClipRecord& r : records) {
        if (!clips_is_automatic(clips_folder, r.path)) {
            manual_bytes += r.size;
            ++manual_n;
        } else if (clips_archive_flag(r.path) != ArchiveFlag::no) {
            archived_bytes += r.size;
            ++archived_n;
        } else {
            auto_bytes += r.size;
            ++auto_n;
        }
    }
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    const std::uint64_t limit = limit_gb > std::numeric_limits<std::uint64_t>::max() / kGiB
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : limit_gb * kGiB;
    Json o = Json::object();
    o["auto"] = auto_bytes;
    o["auto_n"] = auto_n;
    o["archivados"] = archived_bytes;
    o["archivados_n"] = archived_n;
    o["manuales"] = manual_bytes;
    o["manuales_n"] = manual_n;
    o["limite"] = limit;
    return o;
}

fs::path clips_sidecar_path(const fs::path& clip) {
    fs::path p = clip;
    return p.replace_extension("json");
}

fs::path clips_analysis_path(const fs::path& clip) {
    fs::path p = clip;
    return p.replace_extension("analisis.json");
}

fs::path clips_mic_path(const fs::path& clip) {
    return clip.parent_path() / (clip.stem().string() + "_mic.m4a");
}

JsonRead json_read_object(const fs::path& path) {
    JsonRead r;
    int err = 0;
    std::optional<std::string> data = read_file(path, &err);
    if (!data) {
        r.missing = err == ENOENT || err == ENOTDIR;
        r.error = fmt::format("no se pudo leer ({})", errno_text(err));
        return r;
    }
    if (!utf8_valid(*data)) {
        r.error = "el archivo no es UTF-8 válido";
        return r;
    }
    Json value = json_parse_untrusted(*data);
    if (value.is_discarded()) {
        r.error = "el archivo no es JSON válido";
    } else {
        r.value = std::move(value);
    }
    return r;
}

ArchiveFlag clips_archive_flag(const fs::path& clip, std::string* why) {
    JsonRead r = json_read_object(clips_sidecar_path(clip));
    if (!r.value && !r.missing) {
        if (why) *why = std::move(r.error);
        return ArchiveFlag::unknown;
    }
    if (!r.value || !r.value->is_object()) return ArchiveFlag::no;
    auto it = r.value->find("archivado");
    return it != r.value->end() && it->is_boolean() && it->get<bool>() ? ArchiveFlag::yes
                                                                       : ArchiveFlag::no;
}

std::optional<std::string> clips_set_archived(const fs::path& clip, bool flag) {
    struct stat st {};
    if (::stat(clip.c_str(), &st) != 0) return std::string("el clip ya no existe");
    const fs::path sidecar = clips_sidecar_path(clip);
    std::lock_guard lock(clips_sidecar_mutex());
    JsonRead r = json_read_object(sidecar);
    Json value;
    if (r.value) {
        value = std::move(*r.value);
        if (value.is_null()) value = Json::object();
        if (!value.is_object())
            return std::string("no se pudo guardar (los datos del clip no son un objeto JSON)");
    } else if (r.missing) {
        value = Json::object();
        const fs::path name = clip.filename();
        if (name.empty()) {
            value["clip"] = nullptr;
        } else {
            value["clip"] = utf8_lossy(name.string());
        }
        value["eventos"] = Json::array();
    } else {
        // A sidecar that exists but cannot be read holds the clip's events
        // and duration: replacing it would lose them.
        return fmt::format("no se pudo guardar ({})", r.error);
    }
    value["archivado"] = flag;
    std::string error;
    if (file_write_atomic(sidecar, pretty(value), &error) != FileWriteStep::none)
        return fmt::format("no se pudo guardar ({})", error);
    return std::nullopt;
}

std::optional<std::string> clips_remove_retry(const fs::path& path) {
    const ClipsFileOps ops = current_ops();
    std::string last;
    for (int attempt = 0; attempt < 12; ++attempt) {
        int err = 0;
        if (ops.unlink) {
            err = ops.unlink(path);
        } else {
            err = file_remove(path);
        }
        if (err == 0 || err == ENOENT || err == ENOTDIR) return std::nullopt;
        last = errno_text(err);
        if (ops.sleep) {
            ops.sleep(std::chrono::milliseconds(200));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return last;
}

std::optional<std::string> clips_delete_files(const fs::path& clip) {
    if (auto err = clips_remove_retry(clip))
        return fmt::format("no se pudo borrar el video ({}); ciérralo si está abierto", *err);
    (void)clips_remove_retry(clips_sidecar_path(clip));
    (void)clips_remove_retry(clips_analysis_path(clip));
    (void)clips_remove_retry(clips_mic_path(clip));
    return std::nullopt;
}

HistoryRead history_read_jsonl(const fs::path& path) {
    HistoryRead r;
    // Every line is kept as its bytes, read or not, a "\r" before its line
    // break included: whoever rewrites the history must give back the lines
    // it could not read as they were. One too long to hold is given back
    // from the file.
    const int err = history_read_lines(
        path, kHistoryLineMax, true,
        [&r](HistoryLine& line, std::uint64_t) { r.lines.push_back(std::move(line)); });
    if (err != 0) {
        r.lines.clear();
        if (err != ENOENT) r.error = fmt::format("no se pudo leer el historial ({})", errno_text(err));
    }
    return r;
}

FileWriteStep file_write_atomic(const fs::path& target, std::string_view data, std::string* error,
                                const fs::path& temp_in) {
    FileReplaceOptions how;
    how.temp = temp_in.empty() ? fs::path(target.string() + ".tmp") : temp_in;
    // A failed write (a full disk, most often) is removed: nothing reads a
    // half-written temporary file, and the target still holds the old text.
    how.keep_temp_on_failure = false;
    const FileReplaceResult r = file_replace(target, data, how);
    *error = r.error;
    switch (r.failed) {
        case FileReplaceStep::none: return FileWriteStep::none;
        case FileReplaceStep::write: return FileWriteStep::write;
        case FileReplaceStep::rename: return FileWriteStep::rename;
    }
    return FileWriteStep::write;
}

namespace {

// The history file the far lines are copied from, opened on first need.
class FarSource {
  public:
    explicit FarSource(const fs::path& path) : path_(path) {}
    ~FarSource() {
        if (fd_ >= 0) ::close(fd_);
    }
    FarSource(const FarSource&) = delete;
    FarSource& operator=(const FarSource&) = delete;

    // Gives the line's bytes to `put`; none when they all went, else why not
    // (also none after a failed put: its failure is told by whoever put).
    std::optional<std::string> copy(const HistoryFarLine& far, const FileSink& put) {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat st {};
            if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
                return fmt::format("no se pudo leer el historial ({})",
                                   errno_text(fd_ < 0 ? errno : EINVAL));
        }
        std::vector<char> buf(std::min<std::uint64_t>(far.length, 1 << 20));
        std::uint64_t at = far.offset;
        std::uint64_t left = far.length;
        while (left > 0) {
            const ssize_t n = ::pread(fd_, buf.data(), std::min<std::uint64_t>(left, buf.size()),
                                      static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fmt::format("no se pudo leer el historial ({})", errno_text(errno));
            // Shorter than when it was read: the file was changed behind the
            // lock, and the line can no longer be given back whole.
            if (n == 0)
                return std::string("el historial cambió mientras se guardaba; vuelve a intentarlo");
            if (!put(std::string_view(buf.data(), static_cast<std::size_t>(n))))
                return std::nullopt;
            at += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        return std::nullopt;
    }

  private:
    fs::path path_;
    int fd_ = -1;
};

}  // namespace

std::optional<std::string> jsonl_write_atomic(const fs::path& path,
                                              const std::vector<HistoryLine>& lines) {
    const auto contents = [&](const FileSink& put) -> std::optional<std::string> {
        FarSource source(path);
        bool any = false;  // a byte was written: the text ends with a line break
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) {
                if (!put("\n")) return std::nullopt;
                any = true;
            }
            const HistoryLine& line = lines[i];
            if (line.far) {
                if (auto err = source.copy(*line.far, put)) return err;
                any = any || line.far->length > 0;
            } else {
                if (!put(line.text)) return std::nullopt;
                any = any || !line.text.empty();
            }
        }
        if (any) put("\n");
        return std::nullopt;
    };
    // A history kept through a link (into a synced folder, say) is replaced
    // where the link leads, beside that file: replacing the link would leave
    // the far copy behind and every later event with it.
    FileReplaceOptions how;
    how.follow_links = true;
    how.keep_temp_on_failure = false;
    const FileReplaceResult r = file_replace_streamed(path, contents, how);
    switch (r.failed) {
        case FileReplaceStep::none:
            return std::nullopt;
        case FileReplaceStep::write:
            return fmt::format("no se pudo escribir ({})", r.error);
        case FileReplaceStep::rename:
            return fmt::format("no se pudo reemplazar ({})", r.error);
    }
    return std::nullopt;
}

void events_clear_clip_field(Json& value) {
    if (value.is_object()) value["clip"] = nullptr;
}

}  // namespace corvane
