// What a run that was killed in the middle of a save leaves behind: a clip
// or voice track half written aside ("<clip>.mp4.part", "<clip>_mic.m4a.part")
// in the folder the saver puts that clip in, and the temporary copy of any
// file the program replaces whole (file_replace's fresh name, beside it: the
// settings with the AI key, the interface file with the session key, …).
// Nothing ever finishes them; start-up removes them, and only them: a ".part"
// of any other name or place is someone else's (a browser's unfinished
// download in a shared videos folder) and stays, and so does any other copy.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// A file the program replaces whole through file_replace's fresh temporary
// name, and so may leave a copy of when it is killed while it writes.
struct ReplacedFile {
    std::filesystem::path path;
    // What the removal line calls a copy: "una copia temporal de …".
    std::string what;
    // Its writer replaces the file a link at `path` leads to (file_replace's
    // follow_links), whose copies lie beside that file; else beside `path`.
    bool follows_links = false;
};

// Any name that ends like a file written aside: "x.mp4.part", "x_mic.m4a.part"
// (the extension in any ASCII case). Whose it is, is leftover_is_own_part's
// question.
bool leftover_is_part_name(std::string_view name);

// A clip or voice track the saver writes aside, by its path relative to the
// clips folder: "<clip>.part" or "<clip stem>_mic.m4a.part" where <clip> is a
// name and place the program gives its clips (clips_is_own_clip_name).
// Exactly as the program writes them: no other case, place or depth.
bool leftover_is_own_part(const std::filesystem::path& relative);

// The line that tells a part file at `path` was removed.
std::string leftover_part_removed_line(const std::filesystem::path& path);

// Removes the program's own part files below `clips_folder` (empty: none;
// no link is followed, whatever the file system tells of its entries) and
// the temporary copies of each of `replaced`, each in the folder its writer
// puts them in: only file_replace's names for exactly that file, only regular
// files, never through a link, and only when last written more than `margin`
// before `now`: older than any write this run can have begun. Each removal is
// told to `log` as a line naming the file; the part files left as not the
// program's are told in one line. Returns how many were removed.
std::size_t leftovers_remove(const std::filesystem::path& clips_folder,
                             const std::vector<ReplacedFile>& replaced, std::time_t now,
                             std::chrono::seconds margin,
                             const std::function<void(std::string_view line)>& log);

}  // namespace corvane
