// The desktop's own handlers: opening a file or folder with the program the
// user chose for it, and the folder chooser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Opens `target` (a path or an address) with the desktop's default handler.
// True when the handler started. When it ends with a failure soon after its
// start (it found nothing that could show the target: an editor that needs
// a terminal gets none), `on_failure` is called, on a thread of its own,
// with the reason in Spanish.
bool shell_open(std::string_view target,
                std::function<void(const std::string& reason)> on_failure = {});

// A folder chosen by the user in the desktop's folder dialog titled `title`;
// nothing when cancelled, when no dialog program exists or on any failure.
// Blocks until the dialog closes.
std::optional<std::string> shell_pick_folder(std::string_view title);

// The first executable `name` on PATH; nothing when none is found.
std::optional<std::filesystem::path> shell_find_program(std::string_view name);

}  // namespace corvane
