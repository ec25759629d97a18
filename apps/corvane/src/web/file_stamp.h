// What the clips page and the disk use keep is trusted only while the files
// and folders it came from carry the same stamp: the same device, inode,
// time stamps (and for a file the same size), and, for a folder the watch
// vouches for, the same count of files written in place in it (such a write
// changes none of the folder's own time stamps).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <ctime>

namespace corvane {

struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    std::uint64_t writes = 0;
};

inline FileStamp file_stamp_of(const struct stat& st, bool with_size) {
    return FileStamp{st.st_dev, st.st_ino, with_size ? st.st_size : 0, st.st_mtim, st.st_ctim, 0};
}

// The stamp of `path` in the folder `dir` ("" for `dir` itself), links
// followed only when asked, asked of the file system rather than taken from what this kernel
// remembers of it: a network or FUSE file system may have been changed from
// its far side since (a local one answers the same either way). False when
// it cannot be read; `mode` gets the file's type and permissions.
inline bool stamp_fresh_at(int dir, const char* path, FileStamp& out, unsigned& mode, bool with_size = false,
                           bool follow_links = false) {
    struct statx sx {};
    const int flags = (follow_links ? 0 : AT_SYMLINK_NOFOLLOW) | AT_STATX_FORCE_SYNC | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir, path, flags, STATX_BASIC_STATS, &sx) != 0) return false;
    out = FileStamp{};
    out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.ino = static_cast<ino_t>(sx.stx_ino);
    out.size = with_size ? static_cast<off_t>(sx.stx_size) : 0;
    out.mtime = timespec{static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    out.ctime = timespec{static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
    mode = sx.stx_mode;
    return true;
}

inline bool same_stamp(const FileStamp& a, const FileStamp& b) {
    auto same_time = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime) && a.writes == b.writes;
}

// A time stamp this close to `now` may still be shared by a change that comes
// right after it (the file system's clock ticks coarser than nanoseconds):
// such a stamp proves nothing, and what was read under it is not trusted later.
inline bool stamp_settled(const FileStamp& s, const timespec& now) {
    return s.mtime.tv_sec < now.tv_sec - 2 && s.ctime.tv_sec < now.tv_sec - 2;
}

inline timespec stamp_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace corvane
