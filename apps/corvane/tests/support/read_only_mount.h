// A read-only file system over a folder, for the "disk cannot be written"
// paths: a tmpfs mounted read-only, as a full-system test can have it, or the
// folder itself made read-only. The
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

// A folder made read-only where it stands, its files still there: bound onto
// itself and the binding remounted read-only. A write in it fails for real
// (EROFS), whoever runs the test.
class ReadOnlyBind {
  public:
    explicit ReadOnlyBind(const std::filesystem::path& at) : at_(at) {
        if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            error_ = std::strerror(errno);
            ::umount2(at.c_str(), MNT_DETACH);
        }
    }
    ~ReadOnlyBind() {
        if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    // Empty when the folder is read-only.
    const std::string& error() const { return error_; }

  private:
    std::filesystem::path at_;
    std::string error_;
};

}  // namespace corvane::test
