#include "platform/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

namespace corvane {

namespace {

// Writes in place count as they happen (IN_MODIFY): a file cut short or
// rewritten over its old bytes changes no folder's time stamps. Files the
// watcher does not care about (one being written aside, a log) are left to
// the name filter, so their writes cost nothing.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyFolderWatch final : public FolderWatch {
  public:
    InotifyFolderWatch(int fd, NameFilter matters) : fd_(fd), matters_(std::move(matters)) {
        // The mount table is read by no one: polling it tells whether it
        // changed since it was opened.
        mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    }
    ~InotifyFolderWatch() override {
        ::close(fd_);
        if (mounts_ >= 0) ::close(mounts_);
    }
    InotifyFolderWatch(const InotifyFolderWatch&) = delete;
    InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;

    bool add(const std::string& path) override {
        const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
        if (wd < 0) return false;
        folders_[wd] = path;
        return true;
    }

    bool changed() override {
        drain();
        if (!changed_ && mounts_changed()) changed_ = true;
        return changed_;
    }

    std::vector<std::string> written_in() override {
        drain();
        return written_;
    }

  private:
    bool mounts_changed() const {
        if (mounts_ < 0) return true;  // nothing tells: nothing is vouched for
        pollfd p{mounts_, POLLPRI, 0};
        const int n = ::poll(&p, 1, 0);
        return n != 0 && (n < 0 || (p.revents & (POLLPRI | POLLERR)) != 0);
    }

    void note(const inotify_event& e) {
        if (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            changed_ = true;
            return;
        }
        const bool folder = (e.mask & IN_ISDIR) != 0;
        if (!folder && e.len > 0 && matters_ && !matters_(std::string_view(e.name))) return;
        changed_ = true;
        if (folder || !(e.mask & (IN_MODIFY | IN_CLOSE_WRITE))) return;
        auto it = folders_.find(e.wd);
        if (it != folders_.end() && std::find(written_.begin(), written_.end(), it->second) == written_.end())
            written_.push_back(it->second);
    }

    void drain() {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                changed_ = true;  // a read that failed: nothing is vouched for
                return;
            }
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                note(*e);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_;
    int mounts_ = -1;
    NameFilter matters_;
    std::unordered_map<int, std::string> folders_;
    std::vector<std::string> written_;
    bool changed_ = false;
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::open(NameFilter matters) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<InotifyFolderWatch>(fd, std::move(matters));
}

bool folder_watch_vouches_for_type(std::int64_t fs_type) {
    // File systems another machine or another program's process writes to
    // without going through this kernel's folder events.
    static constexpr std::uint32_t kUnseen[] = {
        0x65735546,  // FUSE (sshfs, bindfs, rclone, gvfs, virtiofs ...)
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x73757245,  // Coda
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x564C,      // NCP
        0x01161970,  // GFS2
        0x7461636F,  // OCFS2
        0x0BD00BD0,  // Lustre
        0x47504653,  // GPFS
        0x20030528,  // OrangeFS
    };
    const auto type = static_cast<std::uint32_t>(fs_type);
    return std::find(std::begin(kUnseen), std::end(kUnseen), type) == std::end(kUnseen);
}

bool folder_watch_vouches_for(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    return folder_watch_vouches_for_type(static_cast<std::int64_t>(fs.f_type));
}

}  // namespace corvane
