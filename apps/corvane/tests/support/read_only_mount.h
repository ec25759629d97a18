// A read-only file system over a folder, for the "disk cannot be written"
// paths: a tmpfs mounted read-only, as a full-system test can have it. The
// tests run as root here (a folder without write permission would not stop
// root), and skip where mounting is not allowed.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::test {

class ReadOnlyMount {
  public:
    explicit ReadOnlyMount(const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) error_ = std::strerror(errno);
    }
    ~ReadOnlyMount() {
        if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    // Empty when the mount is in place.
    const std::string& error() const { return error_; }

  private:
    std::filesystem::path at_;
    std::string error_;
};

}  // namespace corvane::test
