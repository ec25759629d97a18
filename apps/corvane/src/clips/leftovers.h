// What a run that was killed in the middle of a save leaves behind: a clip
// or voice track half written aside (".mp4.part", ".m4a.part") somewhere in
// the clips tree, and a temporary copy of the settings file beside it
// ("corvane.ini.XXXXXX", private, the AI key inside). Nothing ever finishes
// them; start-up removes them.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// A clip or voice track being written aside: "x.mp4.part", "x_mic.m4a.part"
// (the extension in any ASCII case).
bool leftover_is_part_name(std::string_view name);

// A temporary copy of the settings file `ini_name` ("corvane.ini"): the name,
// a dot and six letters or digits.
bool leftover_is_ini_copy_name(std::string_view name, std::string_view ini_name);

// The line that tells a part file at `path` was removed.
std::string leftover_part_removed_line(const std::filesystem::path& path);

// Removes every part file below `clips_folder` (folder links are not entered)
// and every temporary copy of the settings file `ini` in the folder the file
// it leads to lies in, when it is a regular file last written more than
// `margin` before `now`: older than any save this run can have begun. Each
// removal is told to `log` as a line naming the file. Returns how many.
std::size_t leftovers_remove(const std::filesystem::path& clips_folder, const std::filesystem::path& ini,
                             std::time_t now, std::chrono::seconds margin,
                             const std::function<void(std::string_view line)>& log);

}  // namespace corvane
