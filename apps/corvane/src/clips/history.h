// The statistics history "estadisticas.jsonl": one JSON object per line, keys
// in a fixed order, appended one scene at a time. This module owns the line
// format (builders for the three kinds of line and for the scene events of the
// clip's sidecar), the small JSON text routines the lines are written with, the
// lock every reader and writer of the file holds, and the per-enemy tallies
// rebuilt from the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The history's file name, in the clips folder.
inline constexpr std::string_view kHistoryFileName = "estadisticas.jsonl";

// Held by every reader and writer of the history file while it opens, reads,
// writes or replaces it (the event engine's append, the web pages' readers,
// the rewrite after deleting events, the tallies reload).
inline std::mutex HistoryLock;

// Set by whoever rewrote the history behind the event engine's back (the
// deletion of events from the viewer); the engine swaps it back to false and
// rebuilds its per-enemy tallies from the file.
inline std::atomic<bool> HistoryChangedFlag{false};

// Appends `lines` (whole lines, each ended by "\n") to the history file in one
// write under HistoryLock, creating the file when missing. When the file does
// not end with a line break (a torn earlier write) one is written first, so
// the new lines never glue onto the broken one. On failure: the system's text
// of the error.
std::optional<std::string> history_append(const std::filesystem::path& path,
                                          std::string_view lines);

// The JSON string literal of `text`: '"' and '\' are escaped with a backslash,
// characters below U+0020 as \u00XX (lower-case hex), everything else copied.
// Ill-formed UTF-8 is replaced by U+FFFD so that every line stays valid UTF-8.
std::string json_write_string(std::string_view text);

// Decimal digits of a present value, "null" for an absent one.
std::string events_json_opt_number(std::optional<uint32_t> value);

// The raw text between the quotes of the first `"key":"` in a history line;
// none when the key is missing or its value is not a string. Escapes are left
// as they stand.
std::optional<std::string> events_json_field(std::string_view line, std::string_view key);

// The longest history line that is read. The engine's lines stay far below
// it; a longer one is not the engine's (a torn write glued to junk, a file
// that is not a history) and is counted as unreadable without being held,
// parsed or shown, so one such line cannot cost the program its size.
inline constexpr std::size_t kHistoryLineMax = 64 * 1024;

// Where a line longer than the reader's cap lies in its file: such a line is
// referred to, never held, and a rewrite copies it back from the file.
struct HistoryFarLine {
    std::uint64_t offset = 0;  // of its first byte
    std::uint64_t length = 0;  // its bytes before its "\n", a "\r" included
    // Past ASCII white space at its ends it begins with "{" and ends with "}":
    // it takes an event's place, as a line of that shape that can be read does.
    bool braced = false;
};

// One line of the history as read: its bytes, or where it lies when it is
// too long to be held (`text` is then empty).
struct HistoryLine {
    std::string text{};
    std::optional<HistoryFarLine> far{};
};

// The one reader of the history. Reads a regular file in pieces and calls
// `line_fn(line, offset)` for each of its lines (`offset`: of the line's
// first byte): split at "\n", no empty line after a final "\n"; one "\r"
// right before the "\n" is removed unless `keep_cr` (a rewrite must give back
// every line it does not change as its bytes). A line longer than `cap`
// bytes comes with `far` set, and no more than `cap` bytes of it are ever
// held. The callee may move the text away. `bytes_fn`, when given, sees
// every piece read, in file order, before the lines that piece ends. Returns
// 0, or the errno of the failure (a FIFO or a device in the file's place is
// refused without waiting: EINVAL; a folder: EISDIR); lines before a read
// error have been passed.
int history_read_lines(const std::filesystem::path& path, std::size_t cap, bool keep_cr,
                       const std::function<void(HistoryLine& line, std::uint64_t offset)>& line_fn,
                       const std::function<void(std::string_view bytes)>& bytes_fn = {});

// A line of the history that can be read at all: within kHistoryLineMax and
// well-formed UTF-8 (whether it holds JSON is the caller's question).
bool history_line_readable(std::string_view line);

// Tells the log how many lines of the history at `path` could not be read and
// are left out of what the program shows, once for each new count (nothing
// again while the count stays the same, nothing for none).
void history_report_unreadable(const std::filesystem::path& path, std::size_t count);

// Lower-cased enemy name -> count.
using EnemyTallies = std::map<std::string, uint32_t>;

struct HistoryTallies {
    EnemyTallies deaths;  // deaths of the player, per killer
    EnemyTallies kills;   // kills by the player, per victim
};

// Counts the "muerte" and "baja" lines of the history file per lower-cased
// enemy name. A missing or unreadable file gives empty tallies; a line that is
// too long, not valid UTF-8 or not a JSON object (a torn write) is skipped on
// its own, and how many were is told once (history_report_unreadable).
// Takes HistoryLock while reading the file (the caller must not hold it).
HistoryTallies events_load_tallies(const std::filesystem::path& path);

// What surrounds an event: the game's title, the mode, the map and the place.
struct HistoryContext {
    std::optional<std::string> game{};
    std::optional<std::string> mode{};
    std::optional<std::string> map{};
    std::optional<std::string> place{};
};

// The context members that continue an open line:
// ,"juego":…,"modo":…,"mapa":…,"lugar":… (each a string or null).
std::string events_context_json(const HistoryContext& context);

// The player was knocked down.
struct HistoryKnock {
    std::string date{};  // YYYY-MM-DD
    std::string time{};  // HH:MM:SS
    std::string enemy{};
};

// The player killed an enemy.
struct HistoryKill {
    std::string date{};
    std::string time{};
    std::string enemy{};
    std::optional<std::string> clan{};
    std::optional<std::string> id{};
    std::optional<uint32_t> level{};
    std::optional<uint32_t> kill_number{};  // kill number in the match
    std::vector<std::string> medals{};
    uint32_t times = 0;  // kills of this enemy so far, this one included
};

// The player was killed.
struct HistoryDeath {
    std::string date{};
    std::string time{};
    std::optional<std::string> enemy{};
    std::optional<std::string> clan{};
    std::optional<std::string> id{};
    std::optional<std::string> rank{};
    std::optional<uint32_t> level{};
    std::optional<std::string> weapon{};
    std::optional<std::string> attachments{};
    std::optional<uint32_t> attackers{};
    std::optional<std::string> knocked_by{};
    std::optional<std::string> name_source{};  // "killcam", "killfeed" or none
    float killcam_secs = 0.0f;
    uint32_t times = 0;  // deaths caused by this enemy so far; 0 without a name
};

// A history line still open for its "clip" member: "{" + the event's keys +
// `context` (the text of events_context_json), without the closing brace.
std::string history_line_open(const HistoryKnock& event, std::string_view context);
std::string history_line_open(const HistoryKill& event, std::string_view context);
std::string history_line_open(const HistoryDeath& event, std::string_view context);

// The finished line (no "\n"): the open line, ,"clip": with the clip's path
// relative to the clips folder (or null) and the closing brace.
std::string history_line_close(std::string_view open_line, const std::optional<std::string>& clip);

// Scene events for the clip's sidecar: JSON members without braces, with the
// same values as the event's history line.
std::string scene_event_json(const HistoryKnock& event);  // "tipo":"derribo",…
std::string scene_event_json(const HistoryKill& event);   // "tipo":"baja",…
std::string scene_event_json(const HistoryDeath& event);  // "tipo":"killcam",…
std::string scene_event_killcam_end_json();               // "tipo":"fin_killcam"

}  // namespace corvane
