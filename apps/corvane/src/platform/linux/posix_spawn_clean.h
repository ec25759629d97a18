// The one way the Linux backends start another program: a clean signal
// state (nothing blocked, the signals we route back to their defaults), no
// inherited descriptor above standard error whatever a library opened
// without close-on-exec, standard input from /dev/null, a session of its own
// (no controlling terminal: nothing it runs can take over the terminal we
// were started from), and transparent huge pages allowed again (we turn them
// off for ourselves only).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

// Starts `exe` with `args` (argv[0] is `exe`), in `cwd` when not empty, with
// `stdout_fd` as its standard output and `stderr_fd` as its standard error
// (ours when negative). 0 and the pid, or the errno value of the failure
// (a missing program or folder included).
int spawn_clean(const std::filesystem::path& exe, const std::vector<std::string>& args,
                const std::filesystem::path& cwd, int stdout_fd, int stderr_fd, pid_t& pid);

// The file that started programs write their output to (see
// process_set_output_log), opened for appending; -1 when none is set or it
// cannot be opened.
int spawn_output_log_open();

}  // namespace corvane
