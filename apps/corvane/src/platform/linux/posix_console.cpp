#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/console.h"

namespace corvane {

namespace {

enum class Kind { unknown, none, file, socket, nonblocking };

struct Console {
    std::mutex mutex;
    Kind kind = Kind::unknown;
    int fd = -1;  // our own descriptor for `nonblocking`
};

Console& console() {
    // Leaked: detached threads may log while the process ends.
    static auto* c = new Console;
    return *c;
}

// A file (or a disk) never waits for a reader: write to it as it is. A pipe or
// a terminal is opened a second time without blocking, so that O_NONBLOCK
// lands on a description of our own and not on the one we share with the
// parent and the other programs writing there.
void classify(Console& c) {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) {
        c.kind = Kind::none;
        return;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        c.kind = Kind::file;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        c.kind = Kind::socket;
        return;
    }
    c.fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Without a descriptor of our own any write could block: no console then.
    c.kind = c.fd >= 0 ? Kind::nonblocking : Kind::none;
}

// One write of what the console takes now: > 0 written, 0 full, -1 closed,
// broken or no console.
ssize_t write_once(const Console& c, const char* p, std::size_t n) {
    for (;;) {
        ssize_t w = -1;
        switch (c.kind) {
            case Kind::file: w = ::write(STDOUT_FILENO, p, n); break;
            case Kind::socket: w = ::send(STDOUT_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL); break;
            case Kind::nonblocking: w = ::write(c.fd, p, n); break;
            default: return -1;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return w == 0 ? -1 : w;  // a regular file that takes nothing (a full disk) does not take more by waiting
    }
}

// Waits until the console may take more or `deadline` passes; false at the
// deadline. A reader gone or a terminal hung up also wakes it: the next
// write then tells.
bool wait_for_room(const Console& c, std::chrono::steady_clock::time_point deadline) {
    pollfd p{};
    p.fd = c.kind == Kind::nonblocking ? c.fd : STDOUT_FILENO;
    p.events = POLLOUT;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

std::size_t write_console(std::string_view text, std::optional<std::chrono::steady_clock::time_point> deadline) {
    Console& c = console();
    std::lock_guard lock(c.mutex);
    if (c.kind == Kind::unknown) classify(c);
    std::size_t done = 0;
    bool woken = false;  // the last write came right after poll said there was room
    while (done < text.size()) {
        const ssize_t w = write_once(c, text.data() + done, text.size() - done);
        if (w < 0) break;  // closed (EPIPE, EIO after a hang-up) or broken
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            woken = false;
            continue;
        }
        if (!deadline) break;
        // Room that poll reported may be gone by the write (another program
        // writes to the same terminal): should poll keep saying so, wait a
        // little before asking again rather than spin until the deadline.
        if (woken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!wait_for_room(c, *deadline)) break;
        woken = true;
    }
    return done;
}

}  // namespace

std::size_t console_write_now(std::string_view text) {
    return write_console(text, std::nullopt);
}

std::size_t console_write_until(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    return write_console(text, deadline);
}

void console_forget_for_tests() {
    Console& c = console();
    std::lock_guard lock(c.mutex);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.kind = Kind::unknown;
}

}  // namespace corvane
