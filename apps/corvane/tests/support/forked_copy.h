// A forked copy of the test process, in which system calls can be refused the
// way an older kernel or another file system refuses them.
#pragma once

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

// Everything a descriptor gives until its end.
inline std::string read_to_end(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs `body` in a forked copy of this test and returns what it wrote to the
// descriptor it is given (kept far above the standard ones).
inline std::string in_forked_copy(const std::function<std::string()>& body) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return "pipe: " + std::to_string(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::fcntl(result[1], F_DUPFD_CLOEXEC, 200);
        const std::string text = body();
        (void)!::write(out, text.data(), text.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string text = read_to_end(result[0]);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// From now on every call of `calls` (SYS_... numbers) in this process fails
// with `err`, through a seccomp filter that cannot be taken off again: for a
// forked copy only. Empty when the filter is in place, else why not.
inline std::string refuse_system_calls(const std::vector<long>& calls, int err) {
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, nr)))};
    for (const long call : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        filter.push_back(BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return "seccomp " + std::to_string(errno);
    return {};
}

}  // namespace corvane::test
