// How much memory a piece of work takes at its peak, measured in a child
// process so that nothing the test binary did before counts.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace corvane::test {

// A "Name:   123 kB" line of /proc/self/status, in KiB; -1 when missing.
inline long proc_status_kib(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0) return std::strtol(line.c_str() + want.size(), nullptr, 10);
    return -1;
}

// Runs `work` in a forked child and gives how far the child's resident memory
// rose above what it held before `work` began (KiB, at its peak), or none when
// `work` returned false, or the child failed or did not finish within `deadline`. The child's peak
// is reset first (clear_refs 5): a child starts with its parent's peak.
inline std::optional<long> child_peak_growth_kib(
    const std::function<bool()>& work, std::chrono::seconds deadline = std::chrono::seconds(120)) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        long growth = -1;
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            const bool reset = std::fputs("5", f) >= 0;
            if (std::fclose(f) == 0 && reset) {
                const long before = proc_status_kib("VmRSS");
                const bool ok = work();
                const long peak = proc_status_kib("VmHWM");
                if (ok && before >= 0 && peak >= 0) growth = peak - before;
            }
        }
        (void)!::write(fds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(fds[1]);
    long growth = -1;
    pollfd p{fds[0], POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
    const bool answered =
        ::poll(&p, 1, static_cast<int>(ms)) == 1 &&
        ::read(fds[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::close(fds[0]);
    if (!answered) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!answered || growth < 0) return std::nullopt;
    return growth;
}

// Writes `head`, then a run of `gap` zero bytes left as a hole (no disk room
// used), then `rest`: a file with one huge line costs nothing to make.
inline bool write_with_hole(const std::string& path, const std::string& head, std::uint64_t gap,
                            const std::string& rest) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
              std::fseek(f, static_cast<long>(head.size() + gap), SEEK_SET) == 0 &&
              std::fwrite(rest.data(), 1, rest.size(), f) == rest.size();
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace corvane::test
