// Files the program replaces whole (settings, the interface file, sidecars,
// the statistics history) and the few other file-system calls the core makes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct FileReplaceOptions {
    // Where the new text is written first, in the target's folder; empty: a
    // fresh unique name there ("<name>.crvn-tmp-XXXXXX", file_replace_is_temp_name).
    std::filesystem::path temp;
    // Permission bits of the new file; none: those of the file it replaces,
    // or 0644 when there was none.
    std::optional<unsigned> mode;
    // A symbolic link at the path: replace the file it leads to, not the link.
    bool follow_links = false;
    // After a failure the temporary file stays for the user to recover.
    bool keep_temp_on_failure = false;
};

enum class FileReplaceStep { none, write, rename };

struct FileReplaceResult {
    FileReplaceStep failed = FileReplaceStep::none;  // none on success
    std::string error;                               // the system's text of the failure
};

// Replaces the file at `path` with `data`: the temporary file is written,
// put on disk, then renamed over the target and the folder put on disk, so a
// reader or a crash sees the old file or the new one, never half of one.
// On failure: the step that failed (write: creating, writing or syncing the
// temporary file; rename: putting it in place) and the system's text; the
// target is untouched.
FileReplaceResult file_replace(const std::filesystem::path& path, std::string_view data,
                               const FileReplaceOptions& options = {});

// Takes the next bytes of the new contents; false once a write has failed
// (the maker should stop: the failure is reported for it).
using FileSink = std::function<bool(std::string_view bytes)>;
// Gives the new contents piece by piece to `put`. Returns none when they are
// complete, else why they could not be made.
using FileContents = std::function<std::optional<std::string>(const FileSink& put)>;

// file_replace for contents made while they are written, so that they need
// not be held whole. When `contents` gives a reason, the replacement fails at
// its write step with that text, like a failed write.
FileReplaceResult file_replace_streamed(const std::filesystem::path& path,
                                        const FileContents& contents,
                                        const FileReplaceOptions& options = {});

// Whether `name` is one of the fresh temporary names file_replace gives a copy
// of the file named `target_name` when no temporary path is set: the name,
// ".crvn-tmp-" and six letters or digits. No person names a file so, and
// whoever cleans up after a crash may take only these.
// (Start-up takes those of the files main lists in files_replaced_whole: a
// file newly replaced this way belongs on that list.)
bool file_replace_is_temp_name(std::string_view name, std::string_view target_name);

// Creates the folder and its missing parents; a folder this call creates last
// is given mode 0700 (it will hold secrets). False when it does not exist
// afterwards.
bool folder_create_private(const std::filesystem::path& folder);

// Gives a file mode 0600. False when that failed.
bool file_make_private(const std::filesystem::path& path);

// Renames a file or folder within one file system, replacing a file at `to`
// (log rotation). 0 on success, else the system's error number.
int file_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames a file, folder or link within one file system only when nothing is
// at `to`: a finished clip must never take the place of another file, nor a
// folder set aside the place of anything. 0 on success, EEXIST when the name
// is taken (even when it was taken a moment before), else the system's error
// number; the same where the file system cannot rename without replacing.
int file_rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether clips can be written in `folder`: creates it with its missing
// parents, then creates and removes a small file in it. 0 when that worked,
// else the system's error number (no permission, read-only disk...).
int folder_check_writable(const std::filesystem::path& folder);

// Removes a file (never a folder). 0 on success or when it was already gone,
// else the system's error number, for callers that retry.
int file_remove(const std::filesystem::path& path);

}  // namespace corvane
