#include "platform/linux/posix_spawn_clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace corvane {

namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

// A descriptor above standard error: with 0, 1 or 2 closed when we were
// started, a new one could land where the child's standard streams go.
int above_stdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// Marks every descriptor above standard error close-on-exec, one by one, for
// kernels without close_range (before 5.9) or without its flag (before 5.11).
// The list comes from /proc/self/fd, read with bare system calls; without
// /proc, every number up to the descriptor limit is tried.
void cloexec_each_above_stdio() {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
                at += entry->d_reclen;
                int fd = 0;
                const char* c = entry->d_name;
                if (*c < '0' || *c > '9') continue;
                for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
                if (fd > STDERR_FILENO) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        ::close(dir);
        return;
    }
    struct rlimit limit {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = limit.rlim_cur;
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd)
        (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Only system calls from here on: the child of a threaded process may not
// take a lock another thread held at the fork.
[[noreturn]] void child_exec(const char* exe, char* const* argv, char* const* envp, const char* cwd,
                             int null_fd, int stdout_fd, int stderr_fd, int report_fd) {
    // The flag that keeps huge pages out of our own memory is inherited
    // through exec: a browser or editor we start must not run without them.
    int err = 0;
    (void)::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    if (::setsid() < 0) err = errno;
    if (!err && cwd && ::chdir(cwd) != 0) err = errno;
    // The caller's descriptors for our output may sit on 0, 1 or 2 (ours
    // were closed when we were started): moved up first, so that one put in
    // place cannot overwrite another, and each lands through a real dup2,
    // which clears its close-on-exec flag (a dup2 onto itself would not).
    for (int* fd : {&stdout_fd, &stderr_fd}) {
        if (!err && *fd >= 0 && *fd <= STDERR_FILENO) {
            *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (*fd < 0) err = errno;
        }
    }
    if (!err && ::dup2(null_fd, STDIN_FILENO) < 0) err = errno;
    if (!err && stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) err = errno;
    if (!err && stderr_fd >= 0 && ::dup2(stderr_fd, STDERR_FILENO) < 0) err = errno;
    if (!err) {
        // Everything above standard error closes at the exec, the report
        // pipe with it.
        if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0)
            cloexec_each_above_stdio();
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(exe, argv, envp);
        err = errno;
    }
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

int spawn_clean(const std::filesystem::path& exe, const std::vector<std::string>& args,
                const std::filesystem::path& cwd, int stdout_fd, int stderr_fd, pid_t& pid) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(exe.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string exe_text = exe.string();
    const std::string cwd_text = cwd.string();

    const int null_fd = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd < 0) return errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(null_fd);
        return err;
    }
    report[0] = above_stdio(report[0]);
    report[1] = above_stdio(report[1]);
    if (report[0] < 0 || report[1] < 0) {
        const int err = errno;
        for (int fd : {null_fd, report[0], report[1]})
            if (fd >= 0) ::close(fd);
        return err;
    }
    // Signals stay blocked across the fork, so that no handler of ours runs
    // in the child before its dispositions are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // _Fork: no fork handlers, so no lock of the C library taken around it.
    const pid_t child = ::_Fork();
    if (child == 0) {
        child_exec(exe_text.c_str(), argv.data(), environ, cwd_text.empty() ? nullptr : cwd_text.c_str(),
                   null_fd, stdout_fd, stderr_fd, report[1]);
    }
    const int fork_err = child < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(null_fd);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        return fork_err;
    }
    // The pipe closes at a successful exec; before that the child writes why it failed.
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return child_err ? child_err : ENOEXEC;
    }
    pid = child;
    return 0;
}

}  // namespace corvane
