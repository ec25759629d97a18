// A failed operating-system or media-library call, as the core sees it: the
// library's own code and its own text. The core never interprets the code.
#pragma once

#include <string>

namespace corvane {

struct PlatformError {
    long long code = 0;
    std::string text;  // the system's description, trailing white space removed
};

// The description to show: the error's text, or "(código 0x{:08X})" when the
// system had none.
std::string platform_error_text(const PlatformError& error);

// The user's words for a system error number (errno): a Spanish sentence for
// the errors a user can act on (no permission, read-only disk, disk full,
// missing folder...), the system's own text for the rest. Every message that
// names why a file or folder could not be used goes through here.
std::string platform_errno_text(int error_number);

// A PlatformError for a system error number, its text from platform_errno_text.
PlatformError platform_errno_error(int error_number);

}  // namespace corvane
