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

// The user's words for a system error number (errno): Spanish for the ones a
// file, folder or connection commonly meets ("Permiso denegado", "Sistema de
// archivos de solo lectura", "No queda espacio en el dispositivo"…); any
// other as "error del sistema {n} ({the system's own text})". Never empty.
std::string platform_errno_text(int err);

// An errno as a PlatformError whose text is platform_errno_text's.
PlatformError platform_errno_error(int err);

}  // namespace corvane
