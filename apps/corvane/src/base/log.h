// The application log: "corvane.log" in the data folder, one rotation to
// "corvane.1.log" above 5 MiB, an optional console copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
// How long the last line waits at most for a console that has fallen behind.
inline constexpr std::chrono::seconds kLogConsoleClosingWait{4};

// Appends the message as one line with the local time stamp, CR LF ended.
// Line ends before and after it are removed; an empty message writes nothing.
// Control characters, line separators and broken UTF-8 inside it are written
// escaped (text_escape_controls), so a line break inside is "\x0a". Never fails.
// At most once a second the writer checks that its file is still the one at
// the path (another copy may have rotated it) and retries a failed opening.
void log_line(std::string_view message);

// Writes `message` as log_line does, as the log's last line: from then on
// nothing any thread logs reaches the file or the console. The process's
// other threads run on until it ends, however long its end takes. The file
// gets it first; then a console that has fallen behind is waited for, a few
// seconds at most, to take the rest of a line begun, the count of the lines
// it missed and this line.
void log_last_line(std::string_view message);

// data_dir()/"corvane.log".
std::filesystem::path log_file_path();

// The log's last 400 lines joined with "\n" (invalid UTF-8 becomes U+FFFD,
// and control or invisible characters inside a line are escaped as log_line
// escapes them); "" when it cannot be read.
std::string log_read_tail();

// The start-up opening step: rotates a log above the limit, opens for append.
// `rotate` is false in a copy that does not own the single-instance lock.
void log_open(bool rotate = true);

// Why the log file is not open: the errno of its last failed opening (a data
// folder that cannot be written: EROFS, EACCES, ENOENT…); 0 while it is open,
// and before log_open.
int log_open_error();

// Waits for a line being written and puts the file on disk; for the exit path.
void log_flush();

// The "--consola" copy of every line to standard output. Only the last line
// waits for it; any other line it cannot take at once is dropped and counted.
void log_set_console(bool on);

// Tests only: forget the opened file (back to "not initialised"), the last
// line, and the console lines still owed or counted as dropped.
void log_reset_for_tests();

}  // namespace corvane
