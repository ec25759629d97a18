#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/forked_copy.h"
#include "../support/temp_dir.h"
#include "platform/linux/posix_spawn_clean.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::InstanceLock;

namespace {

using corvane::test::in_forked_copy;
using corvane::test::read_file;
using corvane::test::read_to_end;
using corvane::test::TempDir;

bool process_gone(std::uint32_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

std::string status_field(std::uint32_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            auto v = line.substr(key.size() + 1);
            return v.substr(v.find_first_not_of(" \t"));
        }
    }
    return {};
}

}  // namespace

TEST(Spawn, ChildStateIsClean) {
    TempDir dir;
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

    auto r = corvane::process_spawn_detached("/bin/sleep", {"30"}, dir.path());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, old_pipe);
    ::close(leaky);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string proc = "/proc/" + std::to_string(r.pid);
    auto fds = [&] {
        std::set<int> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(proc + "/fd", ec)) {
            out.insert(std::stoi(e.path().filename()));
        }
        return out;
    };
    // Right after exec the arguments may not be readable yet and the loader
    // holds a library open for a moment; a leaked descriptor stays for good.
    using namespace std::string_literals;
    const std::string want_cmdline =
        "/bin/sleep\0"s
        "30\0"s;
    EXPECT_TRUE(eventually(
        [&] {
            return read_file(proc + "/cmdline") == want_cmdline && fds() == std::set<int>{0, 1, 2};
        },
        5s))
        << "descriptors: " << fds().size();
    EXPECT_EQ(read_file(proc + "/cmdline"), want_cmdline);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), dir.path());
    // Our blocked and ignored signals must not reach the child (the C library
    // may keep its own internal real-time signals as it likes).
    const std::uint64_t ours = (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1)) |
                               (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1));
    EXPECT_EQ(std::stoull(status_field(r.pid, "SigBlk"), nullptr, 16) & ours, 0u);
    EXPECT_EQ(std::stoull(status_field(r.pid, "SigIgn"), nullptr, 16) & ours, 0u);

    ::kill(static_cast<pid_t>(r.pid), SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(r.pid); })) << "child not reaped";
}

// Field `n` (1-based, after the command name) of /proc/<pid>/stat.
long stat_field(std::uint32_t pid, int n) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string v;
    for (int i = 3; i <= n; ++i) rest >> v;
    return std::stol(v);
}

// What the programs we start must not get from us: our terminal (standard
// input, a controlling terminal, our session) and our own refusal of huge
// pages. The test process plays a copy of the program run from a terminal
// with huge pages turned off.
TEST(Spawn, ChildHasNoTerminalAndItsOwnSessionAndHugePages) {
    TempDir dir;
    const fs::path out = dir.path() / "salida.log";
    corvane::process_set_output_log(out);
    ASSERT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
    auto r = corvane::process_spawn_detached("/bin/sh", {"-c", "echo desde-el-hijo; exec sleep 30"}, dir.path());
    ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    corvane::process_set_output_log({});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string proc = "/proc/" + std::to_string(r.pid);
    ASSERT_TRUE(eventually([&] { return read_file(proc + "/cmdline").rfind("sleep", 0) == 0; }));
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), out);
    EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), out);
    EXPECT_TRUE(eventually([&] { return read_file(out) == "desde-el-hijo\n"; })) << read_file(out);
    // Field 6 is the session, 7 the controlling terminal.
    EXPECT_EQ(stat_field(r.pid, 6), static_cast<long>(r.pid));
    EXPECT_EQ(stat_field(r.pid, 7), 0);
    EXPECT_EQ(status_field(r.pid, "THP_enabled"), "1");
    ::kill(static_cast<pid_t>(r.pid), SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_gone(r.pid); })) << "child not reaped";
}

// A child that writes far more than the limit: the file is set aside as it
// grows, never holds much more than the limit, and the end is reported once
// the last words are in the file.
TEST(SpawnWatched, OutputStaysBoundedWhileTheChildWrites) {
    TempDir dir;
    const fs::path log = dir.path() / "navegador.log";
    std::promise<corvane::ProcessEnd> ended;
    auto r = corvane::process_spawn_watched(
        "/bin/sh",
        {"-c", "head -c 8388608 /dev/zero | tr '\\0' x; echo; echo ultima-linea >&2; exit 4"},
        dir.path(), log, [&](corvane::ProcessEnd e) { ended.set_value(e); }, 1u << 20);
    ASSERT_TRUE(r.ok) << r.error;
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    const corvane::ProcessEnd e = f.get();
    EXPECT_FALSE(e.signalled);
    EXPECT_EQ(e.code, 4);
    const std::string text = read_file(log);
    EXPECT_LE(text.size(), (1u << 20) + 64 * 1024);
    EXPECT_NE(text.find("ultima-linea\n"), std::string::npos);
    EXPECT_LE(fs::file_size(dir.path() / "navegador.log.1"), (1u << 20) + 64 * 1024);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A copy of the program started with its standard descriptors closed gets
// the pipes for a child's output on 0, 1 or 2, close-on-exec like all of
// ours. The child must still write into them: a dialog's answer comes back
// that way.
TEST(SpawnClean, OutputPipesOnOurClosedStandardDescriptors) {
    struct Case {
        int out_slot, err_slot;
        std::string expect;
    };
    const Case cases[] = {
        {1, 1, "out=salida\nerror\n|err="},
        {0, 2, "out=salida\n|err=error\n"},
        {2, 0, "out=salida\n|err=error\n"},
        {2, 1, "out=salida\n|err=error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.out_slot) + "," + std::to_string(c.err_slot));
        const std::string got = in_forked_copy([&]() -> std::string {
            for (int fd = 0; fd <= 2; ++fd) ::close(fd);
            int out[2], err[2];
            if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return "pipe";
            // Every end moved up, then the write ends put exactly where the case says.
            int high[4];
            const int made[4] = {out[0], out[1], err[0], err[1]};
            for (int i = 0; i < 4; ++i) high[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, 20);
            for (int fd : made) ::close(fd);
            ::dup3(high[1], c.out_slot, O_CLOEXEC);
            if (c.err_slot != c.out_slot) ::dup3(high[3], c.err_slot, O_CLOEXEC);
            ::close(high[1]);
            ::close(high[3]);
            pid_t pid = 0;
            const int rc = corvane::spawn_clean("/bin/sh", {"-c", "echo salida; echo error >&2"}, {},
                                                c.out_slot, c.err_slot, pid);
            ::close(c.out_slot);
            ::close(c.err_slot);
            if (rc != 0) return "spawn " + std::to_string(rc);
            std::string text = "out=" + read_to_end(high[0]);
            text += "|err=" + read_to_end(high[2]);
            ::waitpid(pid, nullptr, 0);
            return text;
        });
        EXPECT_EQ(got, c.expect);
    }
}

// On a kernel without close_range (before 5.9, or without its close-on-exec
// flag before 5.11) the call fails: the descriptors a library opened without
// close-on-exec must not reach the child all the same. A forked copy of the
// test refuses the call through a seccomp filter, as such a kernel would.
TEST(SpawnClean, NothingLeaksWhenCloseRangeIsMissing) {
    const std::string got = in_forked_copy([]() -> std::string {
        if (std::string e = corvane::test::refuse_system_calls({SYS_close_range}, ENOSYS);
            !e.empty())
            return e;
        std::string text;
        if (::syscall(SYS_close_range, 3u, 3u, 0u) != -1 || errno != ENOSYS)
            text += "close_range works|";
        // What a library may leave open: no close-on-exec, anywhere.
        const int leaky = ::open("/dev/null", O_RDONLY);
        ::dup2(leaky, 50);
        ::dup2(leaky, 1000);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
        pid_t pid = 0;
        const int rc = corvane::spawn_clean(
            "/bin/sh",
            {"-c", "for fd in " + std::to_string(leaky) + " 50 1000; do [ -e /proc/self/fd/$fd ] && echo $fd; done; echo fin"},
            {}, out[1], out[1], pid);
        ::close(out[1]);
        if (rc != 0) return "spawn " + std::to_string(rc);
        text += read_to_end(out[0]);
        ::waitpid(pid, nullptr, 0);
        // The report of a failed start still arrives.
        text += "|missing=" + std::to_string(corvane::spawn_clean("/no/existe", {}, {}, -1, -1, pid));
        return text;
    });
    EXPECT_EQ(got, "fin\n|missing=" + std::to_string(ENOENT));
}

TEST(Spawn, MissingProgramOrFolderIsAnError) {
    TempDir dir;
    auto missing = corvane::process_spawn_detached(dir.path() / "nope", {}, dir.path());
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.empty());
    auto bad_cwd = corvane::process_spawn_detached("/bin/true", {}, dir.path() / "nope");
    EXPECT_FALSE(bad_cwd.ok);
}

TEST(OwnExe, IsThisTestProgram) {
    auto exe = corvane::process_own_exe();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "corvane_platform_tests");
    EXPECT_EQ(corvane::process_own_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(InstanceLockTest, RuntimeFolderFallbackAndUnavailable) {
    TempDir run, data;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string saved_value = saved ? saved : "";

    ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
    EXPECT_EQ(corvane::process_instance_lock(data.path()), InstanceLock::kOnlyCopy);
    auto lock = run.path() / "corvane_instancia_unica.lock";
    ASSERT_TRUE(fs::exists(lock));
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A flock belongs to one open file: a second opening conflicts even here.
    EXPECT_EQ(corvane::process_instance_lock(data.path()), InstanceLock::kOtherCopy);

    // Without a runtime folder the data folder holds the lock.
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(corvane::process_instance_lock(data.path()), InstanceLock::kOnlyCopy);
    EXPECT_TRUE(fs::exists(data.path() / "corvane_instancia_unica.lock"));

    // A lock file that cannot be opened: run as the only copy.
    ::setenv("XDG_RUNTIME_DIR", (run.path() / "missing").c_str(), 1);
    EXPECT_EQ(corvane::process_instance_lock(data.path()), InstanceLock::kUnavailable);

    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

namespace {

char proc_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A child that sleeps `ms` and exits; the caller reaps it.
pid_t child_sleeping(int ms) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::_exit(0);
    }
    return pid;
}

}  // namespace

TEST(WaitExit, EndsWhenTheProcessEndsEvenUnreaped) {
    using corvane::process_wait_exit;
    // A child that ends while we wait: we return once it is a zombie, not before.
    pid_t late = child_sleeping(300);
    ASSERT_GT(late, 0);
    EXPECT_TRUE(process_wait_exit(static_cast<std::uint32_t>(late), 20s));
    EXPECT_EQ(proc_state(late), 'Z');
    // A zombie waited for again has ended already.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(process_wait_exit(static_cast<std::uint32_t>(late), 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ::waitpid(late, nullptr, 0);
    // Now it is gone altogether.
    EXPECT_TRUE(process_wait_exit(static_cast<std::uint32_t>(late), 20s));
}

TEST(WaitExit, TimesOutOnALiveProcessAndIgnoresInvalidIds) {
    using corvane::process_wait_exit;
    pid_t live = child_sleeping(60'000);
    ASSERT_GT(live, 0);
    EXPECT_FALSE(process_wait_exit(static_cast<std::uint32_t>(live), 200ms));
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);

    // 0 and ids beyond pid_t (4294967295 would be kill(-1)) never wait.
    EXPECT_TRUE(process_wait_exit(0, 20s));
    EXPECT_TRUE(process_wait_exit(4294967295u, 20s));
    EXPECT_TRUE(process_wait_exit(2147483648u, 20s));
}
