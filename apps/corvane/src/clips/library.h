// The clip library: file operations on the clips folder shared by the clip
// saver, the web pages and the viewer. Stateless; callers serialise where
// they must (the statistics history under its own lock).
//
// Layout: "{date}/Manual|Bajas|Muertes/CRVN_....mp4" under the clips folder.
// Companions of x.mp4 in the same folder: x.json (sidecar), x.analisis.json
// (analysis result), x_mic.m4a (separate voice track).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/history.h"

namespace corvane {

// One clip found by the listing.
struct ClipRecord {
    std::filesystem::path path;
    std::uint64_t size = 0;      // the clip's bytes plus its "_mic.m4a" companion's
    std::uint64_t modified = 0;  // last write, 100-ns units since 1601-01-01 UTC
};

// Appends every clip file (extension "mp4", any ASCII case) below `folder`,
// unsorted. Unreadable folders and entries are skipped; never fails. A link
// to a clip file is listed with that file's size and time; folder links are
// never entered, so the walk cannot loop or leave the folder. `folder` is the
// clips folder: the program's own half-written clips left by an earlier run
// that ended mid-save (leftover_is_own_part) are deleted on the way; any
// other ".part" is someone else's and stays.
void clips_scan_folder(const std::filesystem::path& folder, std::vector<ClipRecord>& out);

// Whether a clip found on disk may be listed for the user. The pages carry a
// clip's name as UTF-8 text (JSON, the URL, the history), so a name that is
// not UTF-8 (a file copied from a system with another encoding) could be
// shown but never played, archived or deleted: it is left out, and the log
// names it once per run.
bool clips_name_listable(const std::filesystem::path& clip);

// Whether a path relative to the clips folder ("/" between the parts) is a
// name the program gives a clip, in the place it puts it: an automatic name
// (below) or "{date}/Manual/CRVN_{date}_{HH-MM-SS}_manual.mp4", with the
// same "_{n}" or "-{n}" after the word.
bool clips_is_own_clip_name(std::string_view relative);

// Whether a path relative to the clips folder ("/" between the parts) is a
// name the program gives its automatic clips, in the place it puts them:
// "{date}/{Bajas|Muertes}/CRVN_{date}_{HH-MM-SS}_{word}.mp4", the same date
// twice, the word one the scene commit writes into that folder ("baja",
// "bajas-x{n}" in Bajas; "derribo", "muerte" in Muertes), and after the word
// at most one "_{n}" or "-{n}" (n from 2) that kept two clips apart.
bool clips_is_automatic_name(std::string_view relative);

// Whether a clip found under the clips folder is one of the program's own
// automatic clips: an automatic name at exactly that depth, itself a file and
// not a link, in day and kind folders that are folders and not links. Only
// these count as automatic and are ever deleted by the disk limit; any other
// ".mp4" (a film in a folder that happens to be called "Muertes", a clip the
// user copied elsewhere) is the user's.
bool clips_is_automatic(const std::filesystem::path& clips_folder,
                        const std::filesystem::path& clip);

// A clip name relative to the clips folder that no file uses yet: `wanted`
// ("{...}.mp4") when `first` is 1 and neither it nor any of its companions
// (nor a clip being written under it) exists; otherwise the first of
// "{stem}_{n}.mp4", n = max(first, 2), 3..., that is free in the same way. A
// numbered automatic or manual name starts again from its plain stem, so the
// result keeps the form the library recognises. `number`, when given, gets
// the n used (1 for the plain name).
std::string clips_free_clip_name(const std::filesystem::path& clips_folder, std::string_view wanted,
                                 std::uint32_t first = 1, std::uint32_t* number = nullptr);

// {"auto","auto_n","archivados","archivados_n","manuales","manuales_n","limite"}.
// "archivados" holds the automatic clips the disk limit leaves alone: the
// archived ones and those whose archive flag cannot be read.
nlohmann::ordered_json clips_disk_usage_json(const std::filesystem::path& clips_folder,
                                             std::uint64_t limit_gb);

// Companion paths.
std::filesystem::path clips_sidecar_path(const std::filesystem::path& clip);
std::filesystem::path clips_analysis_path(const std::filesystem::path& clip);
std::filesystem::path clips_mic_path(const std::filesystem::path& clip);

// What a clip's sidecar says of the archive flag: `yes` only when it holds an
// object whose "archivado" is boolean true; `no` for anything else it holds
// and when there is no sidecar; `unknown` when a sidecar is there but cannot
// be read or is not JSON (the user's flag may be in it), with the reason in
// `why`.
enum class ArchiveFlag { no, yes, unknown };
ArchiveFlag clips_archive_flag(const std::filesystem::path& clip, std::string* why = nullptr);

// Writes the archive flag into the sidecar (creating one when none exists).
// nullopt on success, else the message for the user.
std::optional<std::string> clips_set_archived(const std::filesystem::path& clip, bool flag);

// Held while a sidecar is read, changed and written back (the archive flag
// here, an event's entry taken out by the viewer), so one change cannot undo
// another.
std::mutex& clips_sidecar_mutex();

// Deletes the clip, then its sidecar, analysis result and voice track. A clip
// already gone counts as deleted. nullopt on success, else the message.
std::optional<std::string> clips_delete_files(const std::filesystem::path& clip);

// Deletes one file, at most 12 attempts 200 ms apart; "not found" is success.
// nullopt on success, else the system's text of the last error.
std::optional<std::string> clips_remove_retry(const std::filesystem::path& path);

// A JSON document read from a file, or why it could not be.
struct JsonRead {
    std::optional<nlohmann::ordered_json> value;
    std::string error;     // Spanish text when value is absent
    bool missing = false;  // the file does not exist
};

// Reads and parses a whole file as one JSON value of any type. Documents
// nested deeper than 256 levels are refused.
JsonRead json_read_object(const std::filesystem::path& path);

// The history's lines, or why it could not be read.
struct HistoryRead {
    std::vector<HistoryLine> lines;
    std::optional<std::string> error;  // set: the file could not be read; `lines` is then empty
};

// Splits at "\n"; no empty line after a final "\n". Every line comes as its
// bytes, a "\r" before its "\n" included, whether it is UTF-8 or JSON, so
// that a rewrite keeps what it cannot read as it was (readers of a line trim
// it); a line longer than kHistoryLineMax comes as where it lies in the file
// (`far`), so that it costs no more than any other. A missing file is an
// empty history, not an error. A file that cannot be read is an error, so
// that no caller rewrites the history from nothing.
HistoryRead history_read_jsonl(const std::filesystem::path& path);

// Writes the lines joined by "\n" (plus a final "\n" when not empty) to a
// fresh temporary file beside the file the path leads to (through links),
// then renames it over that file: a link stays a link. A far line is copied
// from the file at `path` as it stands (the caller holds HistoryLock since it
// read the lines); when that file no longer holds all of its bytes, nothing
// is replaced. nullopt on success, else the message; after a failure the
// target is untouched and the temporary file is gone.
std::optional<std::string> jsonl_write_atomic(const std::filesystem::path& path,
                                              const std::vector<HistoryLine>& lines);

// Sets "clip" of an object to null (appended when absent); others untouched.
void events_clear_clip_field(nlohmann::ordered_json& value);

// Replaces a file's contents through a temporary file in the same folder
// (`temp`, or the target's name + ".tmp"): write, fsync, rename. Returns the
// step that failed (none on success) and puts the system's text in *error.
// After a failure the temporary file is removed, named or not.
enum class FileWriteStep { none, write, rename };
FileWriteStep file_write_atomic(const std::filesystem::path& target, std::string_view data,
                                std::string* error, const std::filesystem::path& temp = {});

// Test seam: the system calls that cannot be made to fail here (tests run as
// root, and deleting an open file succeeds on Linux). Each returns 0 or errno.
struct ClipsFileOps {
    std::function<int(const std::filesystem::path&)> unlink;
    std::function<void(std::chrono::milliseconds)> sleep;
};
// Replaces the seam; an empty member keeps the real call.
void clips_set_file_ops_for_tests(ClipsFileOps ops);

}  // namespace corvane
