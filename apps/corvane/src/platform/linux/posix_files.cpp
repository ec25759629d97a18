#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>  // renameat2

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/error.h"
#include "platform/files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".crvn-tmp-";
constexpr std::string_view kTempSuffix = "XXXXXX";

std::string errno_text(int err) {
    return platform_errno_text(err);
}

// Follows a chain of symbolic links to the file they lead to.
fs::path resolve_links(fs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) break;
        fs::path target(std::string(buf, static_cast<size_t>(n)));
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

void sync_folder(const fs::path& target) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

FileReplaceResult file_replace(const fs::path& path, std::string_view data,
                               const FileReplaceOptions& options) {
    return file_replace_streamed(
        path,
        [data](const FileSink& put) -> std::optional<std::string> {
            put(data);
            return std::nullopt;
        },
        options);
}

FileReplaceResult file_replace_streamed(const fs::path& path, const FileContents& contents,
                                        const FileReplaceOptions& options) {
    const fs::path target = options.follow_links ? resolve_links(path) : path;
    unsigned mode = 0644;
    if (options.mode) {
        mode = *options.mode;
    } else {
        struct stat old {};
        if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;
    }

    std::string temp;
    int fd = -1;
    if (options.temp.empty()) {
        temp = target.string();
        temp += kTempMark;
        temp += kTempSuffix;
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
    } else {
        temp = options.temp.string();
        // Never through a link planted at the temporary name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return {FileReplaceStep::write, errno_text(errno)};

    int err = 0;
    std::optional<std::string> unmade;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
    if (!err) {
        // Small pieces (a history's lines) are gathered into writes of a
        // useful size; a large one goes straight through.
        constexpr std::size_t kGather = 64 * 1024;
        std::string gathered;
        const FileSink put = [&](std::string_view bytes) {
            if (err) return false;
            if (gathered.size() + bytes.size() <= kGather) {
                gathered.append(bytes);
                return true;
            }
            if (!write_all(fd, gathered) || (bytes.size() >= kGather && !write_all(fd, bytes))) {
                err = errno;
                return false;
            }
            gathered.clear();
            if (bytes.size() < kGather) gathered.append(bytes);
            return true;
        };
        unmade = contents(put);
        if (!err && !unmade && !write_all(fd, gathered)) err = errno;
    }
    if (!err && !unmade && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err && !unmade) err = errno;
    FileReplaceStep failed = err || unmade ? FileReplaceStep::write : FileReplaceStep::none;
    if (failed == FileReplaceStep::none && ::rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        failed = FileReplaceStep::rename;
    }
    if (failed != FileReplaceStep::none) {
        if (!options.keep_temp_on_failure) ::unlink(temp.c_str());
        return {failed, err ? errno_text(err) : *unmade};
    }
    // The rename itself must survive a crash too.
    sync_folder(target);
    return {};
}

bool file_replace_is_temp_name(std::string_view name, std::string_view target_name) {
    if (name.size() != target_name.size() + kTempMark.size() + kTempSuffix.size() || !name.starts_with(target_name))
        return false;
    name.remove_prefix(target_name.size());
    if (!name.starts_with(kTempMark)) return false;
    name.remove_prefix(kTempMark.size());
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool folder_create_private(const fs::path& folder) {
    std::error_code ec;
    if (fs::create_directories(folder, ec) && !ec) (void)::chmod(folder.c_str(), 0700);
    return fs::is_directory(folder, ec);
}

bool file_make_private(const fs::path& path) {
    return ::chmod(path.c_str(), 0600) == 0;
}

int file_rename(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int file_rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return err;
    // A file system that cannot rename without replacing (some network and
    // user-space ones). A folder takes no second name, and cannot be renamed
    // over a file: its name is claimed with an empty folder of our own, the
    // only thing a rename of a folder may replace.
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        const int rename_err = errno;
        (void)::rmdir(to.c_str());  // removes nothing but our own empty folder
        return rename_err;
    }
    // Anything else: a second name fails just the same when it is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        (void)::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // Nor hard links (FAT and the like): the name is claimed with an empty
    // file of our own, which is the only file the rename then replaces.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    const int rename_err = errno;
    (void)::unlink(to.c_str());
    return rename_err;
}

int file_remove(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

int folder_check_writable(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.value();
    // A name of our own that no clip or sidecar uses; O_EXCL never opens
    // someone else's file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path probe =
            folder / (".corvane-prueba-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return errno;
        }
        ::close(fd);
        if (::unlink(probe.c_str()) != 0) return errno;
        return 0;
    }
    return EEXIST;
}

}  // namespace corvane
