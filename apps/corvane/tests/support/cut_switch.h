// A power cut at a chosen step. Once armed, the calls that change what a
// folder holds (renames, links, removals, new folders and files, mode
// changes) are counted, and the process is killed by SIGKILL just before
// the one whose number was given: nothing after it reaches the disk, as when
// the machine goes down there. The program's own code and the libraries it
// calls (std::filesystem, the zip reader) are caught alike, since the
// definitions below take the place of the C library's for the whole test
// program. Include it in one test file only; arm it only in a forked child.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>

namespace corvane::test {

// Steps left before the cut; 0: not armed.
inline std::atomic<long> cut_countdown{0};

// The process dies just before its `step`-th change to a folder from now on.
inline void cut_before_step(long step) {
    cut_countdown.store(step);
}

// How many steps `work` takes, run here and not cut.
inline long cut_count_steps(const std::function<void()>& work) {
    constexpr long kMany = 1L << 40;
    cut_countdown.store(kMany);
    work();
    const long steps = kMany - cut_countdown.load();
    cut_countdown.store(0);
    return steps;
}

inline void cut_step() {
    long left = cut_countdown.load();
    while (left > 0 && !cut_countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) ::kill(::getpid(), SIGKILL);
}

template <typename F>
F cut_real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

inline bool cut_changes(int flags) {
    return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0;
}

}  // namespace corvane::test

#define CORVANE_CUT_PASS(ret, name, params, args, ...)                          \
    extern "C" ret name params __VA_ARGS__ {                                    \
        corvane::test::cut_step();                                              \
        static const auto real = corvane::test::cut_real<ret(*) params>(#name); \
        return real args;                                                       \
    }

CORVANE_CUT_PASS(int, rename, (const char* a, const char* b), (a, b), noexcept)
CORVANE_CUT_PASS(int, renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b),
                 noexcept)
CORVANE_CUT_PASS(int, renameat2, (int fa, const char* a, int fb, const char* b, unsigned f),
                 (fa, a, fb, b, f), noexcept)
CORVANE_CUT_PASS(int, link, (const char* a, const char* b), (a, b), noexcept)
CORVANE_CUT_PASS(int, linkat, (int fa, const char* a, int fb, const char* b, int f),
                 (fa, a, fb, b, f), noexcept)
CORVANE_CUT_PASS(int, symlink, (const char* a, const char* b), (a, b), noexcept)
CORVANE_CUT_PASS(int, unlink, (const char* a), (a), noexcept)
CORVANE_CUT_PASS(int, unlinkat, (int fd, const char* a, int f), (fd, a, f), noexcept)
CORVANE_CUT_PASS(int, rmdir, (const char* a), (a), noexcept)
CORVANE_CUT_PASS(int, remove, (const char* a), (a), noexcept)
CORVANE_CUT_PASS(int, mkdir, (const char* a, mode_t m), (a, m), noexcept)
CORVANE_CUT_PASS(int, mkdirat, (int fd, const char* a, mode_t m), (fd, a, m), noexcept)
CORVANE_CUT_PASS(int, mkostemp, (char* t, int f), (t, f))
CORVANE_CUT_PASS(int, mkstemp, (char* t), (t))
CORVANE_CUT_PASS(int, chmod, (const char* a, mode_t m), (a, m), noexcept)
CORVANE_CUT_PASS(int, fchmod, (int fd, mode_t m), (fd, m), noexcept)

#undef CORVANE_CUT_PASS

// Opening for writing may create or empty a file: a step too.
#define CORVANE_CUT_OPEN(name, params, args)                                    \
    extern "C" int name params {                                                \
        mode_t mode = 0;                                                        \
        if (flags & (O_CREAT | O_TMPFILE)) {                                    \
            va_list ap;                                                         \
            va_start(ap, flags);                                                \
            mode = static_cast<mode_t>(va_arg(ap, unsigned));                   \
            va_end(ap);                                                         \
        }                                                                       \
        if (corvane::test::cut_changes(flags)) corvane::test::cut_step();       \
        static const auto real = corvane::test::cut_real<int(*) params>(#name); \
        return real args;                                                       \
    }
CORVANE_CUT_OPEN(open, (const char* path, int flags, ...), (path, flags, mode))
CORVANE_CUT_OPEN(open64, (const char* path, int flags, ...), (path, flags, mode))
CORVANE_CUT_OPEN(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
CORVANE_CUT_OPEN(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
#undef CORVANE_CUT_OPEN
