#include "updater/apply_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/config_file.h"
#include "base/fd_write.h"
#include "base/file_read.h"
#include "base/settings.h"
#include "base/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "updater/updater.h"
#include "zip.h"

namespace corvane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAppDisplayName = "Corvane";
constexpr auto kWaitForOldProgram = 60'000ms;
constexpr auto kPauseAfterWait = 1'500ms;
constexpr int kRenameAttempts = 10;

bool access_denied(std::error_code ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The system's reason for a failure in the words the program shows
// everywhere else: the C library's own texts come in English.
std::string reason_text(std::error_code ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return platform_errno_text(ec.value());
    return ec.message();
}

// `path` as the install's texts name an entry: relative to the program
// folder, as what could not be removed is listed; whole when it lies
// elsewhere.
std::string shown_path(const fs::path& path, const fs::path& install) {
    const fs::path rel = path.lexically_relative(install);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return path.string();
    return rel.string();
}

// Unix seconds with the fraction, at a resolution of 100 ns; 0 before 1970.
double unix_time_100ns(std::chrono::system_clock::time_point t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return 0.0;
    return static_cast<double>(ns / 100) / 1e7;
}

bool is_kept_top_level(std::string_view name) {
    const std::string lower = utf8_lower(name);
    return lower == "data" || lower == "tools" || lower == kInstallNotesFileName;
}

// `inner` lies strictly below `outer`, both taken as they are.
bool path_strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    for (; i != inner.end(); ++i) {
        if (!i->empty()) return true;
    }
    return false;
}

// `path` with its folders resolved but its own last name kept: a link there
// is judged by where it is, not where it leads.
// Empty when the path cannot be made absolute or names no entry of its own.
fs::path own_path(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return {};
    p = p.lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return {};
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    return ec ? fs::path() : parent / name;
}

// Removes `path` and all below it that can be removed: one file that cannot
// (immutable, in a folder without write permission) keeps only itself and the
// folders above it. `ec`: the first failure.
void remove_entry(const fs::path& path, std::error_code& ec) {
    ec.clear();
    const auto st = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(st)) {
        std::error_code first;
        for (const auto& name : fs_list_dir_sorted(path).names) {
            remove_entry(path / name, ec);
            if (ec && !first) first = ec;
        }
        fs::remove(path, ec);
        if (first) ec = first;
    } else {
        fs::remove(path, ec);
    }
}

// A package made where files carry no permission bits leaves the program
// without them, and the update would end in a program nobody can start.
void make_program_runnable(const fs::path& exe) {
    std::error_code ec;
    const auto st = fs::symlink_status(exe, ec);
    if (ec || !fs::is_regular_file(st)) return;
    if ((st.permissions() & fs::perms::owner_exec) != fs::perms::none) return;
    fs::permissions(exe, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Where the installation's settings put the clips, when that is inside the
// program folder: the name of the top-level entry holding them, or "." when
// the clips folder is the program folder itself. An update must carry them
// over like "data"; empty when they lie elsewhere. (The running program moved
// a legacy INI into "data" when it started.)
std::string clips_inside_install(const fs::path& install) {
    const IniTable ini =
        config_parse_ini(file_read_up_to(install / "data" / "corvane.ini", 1 << 20).value_or(""));
    const fs::path clips =
        own_path(settings_clips_folder(config_ini_get(ini, "general", "carpeta_clips"), install));
    std::error_code ec;
    const fs::path real_install = fs::weakly_canonical(install, ec);
    for (const fs::path& root : {own_path(install), ec ? install : real_install}) {
        if (clips.empty() || root.empty()) continue;
        const fs::path rel = clips.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") return rel.begin()->string();
    }
    return {};
}

// Names in the record and the journal: one a line, with the bytes that would
// break a line or a field written as %XX.
std::string name_escape(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '%') {
            out += fmt::format("%{:02X}", u);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> name_unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u <= 0x20 || u == 0x7f) return std::nullopt;
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        unsigned value = 0;
        const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// A name of one entry right inside a folder.
bool plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// What the last install recorded as its own; empty when there is no record.
std::set<std::string> read_install_record(const fs::path& update) {
    std::set<std::string> out;
    const auto text = file_read_up_to(update / kInstallRecordFileName, 1 << 20);
    if (!text) return out;
    for (const auto line : text_lines(*text)) {
        if (auto name = name_unescape(line); name && plain_entry_name(*name))
            out.insert(std::move(*name));
    }
    return out;
}

// One swap: what moves where, and how far an undo must go. Written to the
// journal before the first move.
struct SwapPlan {
    std::string version;
    std::string from_version;
    double time = 0;
    std::uint64_t files = 0;
    fs::path new_folder;
    std::vector<std::string> out;  // install folder -> backup, in order (the program apart)
    std::vector<std::string>
        in;             // new-version folder -> install folder, in order (the program apart)
    // The names the record held when the journal was written: the finish
    // rewrites the record before it closes the journal, and a journal must be
    // judged by what was current when it was written. Empty in a journal of an
    // earlier version, which carried none.
    std::vector<std::string> recorded;
    bool undo = false;  // the swap is being rolled back
};

constexpr std::string_view kJournalHeader = "corvane-instalacion 1";

std::string journal_text(const SwapPlan& plan) {
    std::string out = std::string(kJournalHeader) + "\n";
    out += fmt::format("version {}\ndesde {}\ntiempo {}\narchivos {}\nnueva {}\n",
                       name_escape(plan.version), name_escape(plan.from_version), plan.time,
                       plan.files, name_escape(plan.new_folder.string()));
    for (const auto& n : plan.out) out += "fuera " + name_escape(n) + "\n";
    for (const auto& n : plan.in) out += "dentro " + name_escape(n) + "\n";
    for (const auto& n : plan.recorded) out += "registrado " + name_escape(n) + "\n";
    if (plan.undo) out += "deshacer\n";
    return out;
}

std::optional<SwapPlan> journal_parse(std::string_view text) {
    const auto lines = text_lines(text);
    if (lines.empty() || lines[0] != kJournalHeader) return std::nullopt;
    SwapPlan plan;
    bool have_folder = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) continue;
        if (line == "deshacer") {
            plan.undo = true;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(0, space);
        const auto value = name_unescape(line.substr(space + 1));
        if (!value) return std::nullopt;
        if (key == "version") {
            plan.version = *value;
        } else if (key == "desde") {
            plan.from_version = *value;
        } else if (key == "tiempo") {
            const auto r = std::from_chars(value->data(), value->data() + value->size(), plan.time);
            if (r.ec != std::errc()) return std::nullopt;
        } else if (key == "archivos") {
            const auto r =
                std::from_chars(value->data(), value->data() + value->size(), plan.files);
            if (r.ec != std::errc()) return std::nullopt;
        } else if (key == "nueva") {
            plan.new_folder = *value;
            have_folder = true;
        } else if (key == "fuera" || key == "dentro" || key == "registrado") {
            if (!plain_entry_name(*value)) return std::nullopt;
            (key == "fuera" ? plan.out : key == "dentro" ? plan.in : plan.recorded)
                .push_back(*value);
        } else {
            return std::nullopt;
        }
    }
    if (!have_folder || !install_version_text_valid(plan.version) ||
        !install_version_text_valid(plan.from_version))
        return std::nullopt;
    return plan;
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Held while a swap runs, so that a program started meanwhile does not take
// the swap for one that was cut short. The system lets go when the holder
// dies, however it ends.
class SwapLock {
  public:
    SwapLock(const fs::path& update, bool wait) {
        fd_ = ::open((update / "instalacion.bloqueo").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        int r;
        do {
            r = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (r != 0 && errno == EINTR);
        held_ = r == 0;
    }
    ~SwapLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SwapLock(const SwapLock&) = delete;
    SwapLock& operator=(const SwapLock&) = delete;
    // Without a lock file (a read-only folder) nothing can be moved either.
    bool held() const { return held_ || fd_ < 0; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

// The journal and the record are the program's own, read by nobody else.
FileReplaceOptions private_file() {
    FileReplaceOptions options;
    options.mode = 0600;
    return options;
}

// The paths one swap works with.
struct SwapPaths {
    fs::path install;
    fs::path update;
    fs::path backup;
    fs::path log;
    fs::path journal;
};

SwapPaths swap_paths(const fs::path& install) {
    const fs::path update = install / "data" / "actualizacion";
    return {install, update, update / "respaldo", update / "actualizacion.log",
            update / kInstallJournalFileName};
}

std::optional<std::string> write_journal(const SwapPaths& p, const SwapPlan& plan) {
    const FileReplaceResult r = file_replace(p.journal, journal_text(plan), private_file());
    if (r.failed != FileReplaceStep::none)
        return fmt::format("no se pudo anotar la instalación en {}: {}",
                           shown_path(p.journal, p.install), r.error);
    return std::nullopt;
}

// The new program has taken the old one's place: the swap's last move.
bool program_swapped(const SwapPlan& plan) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(plan.new_folder, ec)) &&
           !entry_exists(plan.new_folder / kProgramFileName);
}

// Whether the entry `name` in the install folder is the new version's: it
// left the new-version folder, and, where the old version had an entry of
// that name, the old one still waits in the backup. Once the old one is back,
// this says no however often it is asked, which is what lets an undo cut
// short be run again.
bool new_entry_in_place(const SwapPlan& plan, const SwapPaths& p, const std::string& name) {
    if (!entry_exists(p.install / name) || entry_exists(plan.new_folder / name)) return false;
    const bool old_had_it = std::find(plan.out.begin(), plan.out.end(), name) != plan.out.end();
    return !old_had_it || entry_exists(p.backup / name);
}

// Puts the old version back from what the journal says and the folders
// show: a move that never happened is not undone, so this is right wherever
// the swap stopped, and doing it twice does no harm.
void roll_back(const SwapPlan& plan, const SwapPaths& p, const InstallHooks& hooks) {
    const fs::path program = p.install / kProgramFileName;
    const fs::path program_copy = p.backup / kProgramFileName;
    if (entry_exists(program_copy)) {
        if (program_swapped(plan) || !entry_exists(program)) {
            // Renamed over the new one: there is a program at every moment.
            if (auto ec = fs_rename_retry(program_copy, program, hooks)) {
                install_log_append(
                    p.log,
                    fmt::format("  no se pudo restaurar {}: {}", kProgramFileName, reason_text(ec)),
                    hooks.now());
            }
        } else {
            std::error_code ec;
            fs::remove(program_copy, ec);  // the copy of the program still in place
        }
    }
    std::error_code ec;
    const bool new_folder_there = fs::is_directory(fs::symlink_status(plan.new_folder, ec));
    for (auto it = plan.in.rbegin(); it != plan.in.rend(); ++it) {
        const std::string& name = *it;
        // Only what came out of the new-version folder is taken away, and it
        // goes back there in one rename: cut at any moment, each entry is
        // either still in place or back where it came from.
        if (!new_folder_there || !new_entry_in_place(plan, p, name)) continue;
        if (auto moved = fs_rename_retry(p.install / name, plan.new_folder / name, hooks)) {
            install_log_append(p.log,
                               fmt::format("  no se pudo quitar {}: {}", name, reason_text(moved)),
                               hooks.now());
        }
    }
    for (const auto& name : plan.out) {
        if (!entry_exists(p.backup / name)) continue;
        const std::error_code moved =
            entry_exists(p.install / name)
                ? std::make_error_code(std::errc::file_exists)
                : fs_rename_retry(p.backup / name, p.install / name, hooks);
        if (moved) {
            install_log_append(
                p.log, fmt::format("  no se pudo restaurar {}: {}", name, reason_text(moved)),
                hooks.now());
        }
    }
}

// The files below `path` (or `path` itself), relative to `base`: what a
// removal that failed left there.
void list_left(const fs::path& path, const fs::path& base, std::vector<std::string>& out) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return;
    if (!fs::is_directory(st)) {
        out.push_back(path.lexically_relative(base).string());
        return;
    }
    const DirListing listing = fs_list_dir_sorted(path);
    if (listing.names.empty()) out.push_back(path.lexically_relative(base).string() + "/");
    for (const auto& name : listing.names) list_left(path / name, base, out);
}

// What of an old version could not be removed from the backup waits there
// under a name of its own: it stays the program's whatever a later record
// says, and it never stands where a later install moves an entry of the same
// name out. "<name>.crvn-resto", or "-2" to "-100" after it when taken.
constexpr std::string_view kLeftoverMark = ".crvn-resto";
constexpr int kLeftoverNames = 100;

// Renames the backup's entry `name` to a leftover name beside it: a rename
// in one folder, which neither an immutable file inside it nor a folder
// without write permission stops. Its new path, or empty.
fs::path set_leftover_aside(const SwapPaths& p, const std::string& name) {
    for (int n = 1; n <= kLeftoverNames; ++n) {
        const fs::path aside = p.backup / (n == 1 ? name + std::string(kLeftoverMark)
                                                  : fmt::format("{}{}-{}", name, kLeftoverMark, n));
        const int err = file_rename_noreplace(p.backup / name, aside);
        if (err == 0) return aside;
        if (err != EEXIST) break;
    }
    return {};
}

// Removes the backup's entry `name` of the program's; what cannot be removed
// is set aside as a leftover.
void remove_or_set_aside(const SwapPaths& p, const std::string& name) {
    std::error_code ec;
    remove_entry(p.backup / name, ec);
    if (ec && entry_exists(p.backup / name)) (void)set_leftover_aside(p, name);
}

// After the new program is in place: what the old version left in the
// backup goes, then the new version's names are recorded as its own. The
// record comes last, so that a finish cut short still reads the record the
// journal was written against. Returns what could not be removed, of this
// install's old version or left by an earlier one, relative to the install
// folder.
std::vector<std::string> finish_swap(const SwapPlan& plan, const SwapPaths& p,
                                     const InstallHooks& hooks) {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& name : plan.out) remove_or_set_aside(p, name);
    remove_or_set_aside(p, std::string(kProgramFileName));
    for (const auto& name : fs_list_dir_sorted(p.backup).names) {
        if (install_leftover_name(name)) {
            remove_entry(p.backup / name, ec);  // one more try, for an earlier install's
        } else if (name != kProgramFileName &&
                   std::find(plan.out.begin(), plan.out.end(), name) == plan.out.end()) {
            continue;  // a user's, which an older version's install left here
        }
        list_left(p.backup / name, p.install, left);
    }
    fs::remove(p.backup, ec);  // only when nothing else is in it
    std::string record;
    for (const auto& name : plan.in) record += name_escape(name) + "\n";
    record += std::string(kProgramFileName) + "\n";
    const fs::path record_path = p.update / kInstallRecordFileName;
    const FileReplaceResult r = file_replace(record_path, record, private_file());
    if (r.failed != FileReplaceStep::none) {
        install_log_append(p.log,
                           fmt::format("No se pudo guardar la lista de lo instalado en {}: {}",
                                       shown_path(record_path, p.install), r.error),
                           hooks.now());
    }
    return left;
}

// A finished swap in the result: clean only when nothing of the old version
// stayed behind; otherwise what stayed, for the log line that says so.
std::string finished_result(nlohmann::ordered_json& result, std::uint64_t files,
                            const std::vector<std::string>& left) {
    result["ok"] = true;
    result["files"] = files;
    result["clean"] = left.empty();
    if (left.empty()) return {};
    result["left"] = left;
    std::string names;
    constexpr size_t kNamed = 10;
    for (size_t i = 0; i < left.size() && i < kNamed; ++i) names += (i ? ", " : "") + left[i];
    if (left.size() > kNamed) names += fmt::format(" y {} más", left.size() - kNamed);
    return fmt::format("no se pudo quitar de la versión anterior lo que quedó en el respaldo: {}",
                       names);
}

// What an earlier backup holds: the program's old files go, or wait under a
// leftover name when they cannot; anything else was the user's (an install
// cut short by an older version of this step) and goes back where it was, or
// stays where it is when that place is taken.
void tidy_backup(const SwapPaths& p, const std::function<bool(std::string_view)>& ours,
                 const InstallHooks& hooks) {
    const DirListing listing = fs_list_dir_sorted(p.backup);
    for (const auto& name : listing.names) {
        std::error_code ec;
        if (install_leftover_name(name)) {
            remove_entry(p.backup / name, ec);
        } else if (ours(name)) {
            remove_or_set_aside(p, name);
        } else if (!entry_exists(p.install / name) &&
                   !fs_rename_retry(p.backup / name, p.install / name, hooks)) {
            install_log_append(
                p.log, fmt::format("Se devolvió {} desde el respaldo: no es de Corvane", name),
                hooks.now());
        } else {
            install_log_append(
                p.log,
                fmt::format("Se dejó {} en el respaldo: no es de Corvane y su sitio está ocupado",
                            name),
                hooks.now());
        }
    }
}

nlohmann::ordered_json result_start(const std::string& version, const std::string& from_version,
                                    double time) {
    nlohmann::ordered_json result;
    result["ok"] = false;
    result["version"] = version;
    result["from"] = from_version;
    result["time"] = time;
    return result;
}

void write_result(const SwapPaths& p, const nlohmann::ordered_json& result) {
    (void)file_replace(
        p.update / "resultado.json",
        result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The swap is over, one way or the other: nothing is left to finish or undo.
void close_journal(const SwapPaths& p) {
    std::error_code ec;
    fs::remove(p.journal, ec);
}

// The one folder a swap takes new entries from: where the download unpacks.
// Judged by its own path, so that one named through "." or a linked parent
// folder (an earlier version wrote the install folder as it was given) is
// still known for what it is.
bool own_new_folder_path(const fs::path& folder, const SwapPaths& p) {
    const fs::path own = own_path(p.update / "nuevo");
    return !own.empty() && own_path(folder) == own;
}

// Only the folder the download unpacked into is ever deleted.
void remove_new_folder(const fs::path& new_folder, const SwapPaths& p) {
    if (own_new_folder_path(new_folder, p)) remove_quietly(p.update / "nuevo");
}

// The install step's own files and folders in the update folder.
constexpr std::string_view kOwnWorkingNames[] = {"actualizacion.log",
                                                 kInstallJournalFileName,
                                                 kInstallRecordFileName,
                                                 "resultado.json",
                                                 "respaldo",
                                                 "nuevo",
                                                 "instalacion.bloqueo"};
// Those rewritten whole, whose temporary copies a cut leaves behind.
constexpr std::string_view kReplacedNames[] = {kInstallJournalFileName, kInstallRecordFileName,
                                               "resultado.json"};

// A copy a rewrite of the journal, the record or the result left when cut.
bool own_temporary(const std::string& name) {
    return std::any_of(
        std::begin(kReplacedNames), std::end(kReplacedNames),
        [&](std::string_view target) { return file_replace_is_temp_name(name, target); });
}

// Whether a start has anything of the install step's to tidy: a link in one
// of its places, or a copy a cut left behind.
bool own_link_or_temporary(const SwapPaths& p) {
    for (const auto name : kOwnWorkingNames) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p.update / name, ec))) return true;
    }
    const auto names = fs_list_dir_sorted(p.update).names;
    return std::any_of(names.begin(), names.end(), own_temporary);
}

// The install's working places are its own: a link found in one is set
// aside, never followed. The failure when one could not be.
std::optional<std::string> set_aside_own_links(const SwapPaths& p, const InstallHooks& hooks) {
    for (const auto name : kOwnWorkingNames) {
        const fs::path path = p.update / name;
        const LinkSetAside r = updater_set_aside_link(path);
        if (!r.was_link) continue;
        install_log_append(p.log, updater_set_aside_text(r, path), hooks.now());
        if (r.aside.empty())
            return fmt::format("{} es un enlace y no se pudo apartar ({})", name, r.error);
    }
    return std::nullopt;
}

// What a rewrite of the journal, the record or the result cut short leaves
// beside it: only those exact names go.
void remove_own_temporaries(const SwapPaths& p) {
    for (const auto& name : fs_list_dir_sorted(p.update).names) {
        std::error_code ec;
        if (own_temporary(name)) fs::remove(p.update / name, ec);
    }
}

// Entries at the top of the install folder that are the user's: never moved
// out, never replaced, never taken away.
std::function<bool(std::string_view)> users_entries(const fs::path& install) {
    return [clips = clips_inside_install(install)](std::string_view name) {
        return is_kept_top_level(name) || name == clips;
    };
}

// A journal is believed only where it names what a swap itself could have
// written there: its own unpack folder, new entries that are not the user's,
// and old entries of the program's (its layout, the names of the record that
// was current when it was written, the new version's). An old entry's name
// that reaches nothing in the backup moves nothing either way.
bool journal_names_own(const SwapPlan& plan, const SwapPaths& p) {
    if (!own_new_folder_path(plan.new_folder, p)) return false;
    const auto users = users_entries(p.install);
    // A journal of an earlier version carries no record: the one on disk is
    // the best there is.
    const std::set<std::string> recorded =
        plan.recorded.empty() ? read_install_record(p.update)
                              : std::set<std::string>(plan.recorded.begin(), plan.recorded.end());
    for (const auto& name : plan.in) {
        if (users(name) || name == kProgramFileName) return false;
    }
    for (const auto& name : plan.out) {
        if (users(name) || name == kProgramFileName) return false;
        const bool program_name = install_layout_name(name) || recorded.count(name) > 0 ||
                                  std::find(plan.in.begin(), plan.in.end(), name) != plan.in.end();
        if (!program_name && entry_exists(p.backup / name)) return false;
    }
    return true;
}

// `keep`: a new-version folder the caller is about to install, not removed
// even when the swap cut short came from it.
bool recover_locked(const SwapPaths& p, const InstallHooks& hooks, const fs::path& keep = {}) {
    const auto text = file_read_up_to(p.journal, 4 << 20);
    if (!text) return false;
    std::optional<SwapPlan> plan = journal_parse(*text);
    if (plan && !journal_names_own(*plan, p)) plan.reset();
    // From here on the unpack folder is worked on by this folder's own path.
    if (plan) plan->new_folder = p.update / "nuevo";
    if (!plan) {
        // Nothing can be undone from it; kept for whoever wants to look.
        const fs::path aside = p.journal.string() + ".ilegible";
        std::error_code rn;
        fs::rename(p.journal, aside, rn);
        install_log_append(
            p.log,
            fmt::format("No se pudo leer el registro de una instalación interrumpida; se dejó "
                        "como {}",
                        aside.filename().string()),
            hooks.now());
        return true;
    }
    install_log_append(
        p.log, fmt::format("Se encontró una instalación interrumpida de v{}.", plan->version),
        hooks.now());
    auto result = result_start(plan->version, plan->from_version, plan->time);
    if (!plan->undo && program_swapped(*plan)) {
        const std::string left = finished_result(result, plan->files, finish_swap(*plan, p, hooks));
        install_log_append(
            p.log,
            left.empty()
                ? fmt::format("Listo: se terminó la instalación de v{}.", plan->version)
                : fmt::format("Listo: se terminó la instalación de v{}; {}.", plan->version, left),
            hooks.now());
    } else {
        const std::string error = "la instalación se cortó antes de terminar";
        result["error"] = error;
        install_log_append(p.log, fmt::format("ERROR: {}. Restaurando la versión anterior…", error),
                           hooks.now());
        plan->undo = true;
        (void)write_journal(p, *plan);
        roll_back(*plan, p, hooks);
    }
    write_result(p, result);
    close_journal(p);
    if (plan->new_folder != keep) remove_new_folder(plan->new_folder, p);
    return true;
}

void relaunch(const ApplyUpdateArgs& args, const fs::path& install, const fs::path& log,
              const InstallHooks& hooks) {
    const fs::path exe = install / kProgramFileName;
    std::error_code ec;
    if (!fs::exists(exe, ec)) {
        install_log_append(log,
                           fmt::format("No se pudo volver a abrir {}: {}", kAppDisplayName,
                                       fmt::format("no se encontró {}", kProgramFileName)),
                           hooks.now());
        return;
    }
    std::vector<std::string> argv{"--no-elevate"};
    if (args.quiet) argv.emplace_back("--no-window");
    const SpawnResult started = hooks.spawn(exe, argv, install);
    if (!started.ok) {
        install_log_append(
            log, fmt::format("No se pudo volver a abrir {}: {}", kAppDisplayName, started.error),
            hooks.now());
    }
}

}  // namespace

bool install_version_text_valid(std::string_view version) {
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '.' || c == '+' || c == '_' || c == '-';
    });
}

DirListing fs_list_dir_sorted(const fs::path& folder) {
    DirListing out;
    fs::directory_iterator it(folder, out.error);
    if (out.error) return out;
    for (; it != fs::directory_iterator(); it.increment(out.error)) {
        out.names.push_back(it->path().filename().string());
    }
    if (out.error) {
        out.names.clear();
        return out;
    }
    // Raw bytes, unsigned: the order does not depend on the locale or on
    // whether a name is valid UTF-8.
    std::sort(out.names.begin(), out.names.end());
    return out;
}

std::uint64_t fs_count_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        const auto st = it->symlink_status(type_ec);
        if (!type_ec && fs::is_directory(st)) {
            count += fs_count_files(it->path());
        } else {
            ++count;
        }
    }
    return count;
}

std::error_code fs_rename_retry(const fs::path& from, const fs::path& to,
                                const InstallHooks& hooks) {
    std::error_code ec;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        std::error_code mk;
        fs::create_directories(to.parent_path(), mk);
        if (mk) return mk;
        ec = hooks.rename(from, to);
        if (!ec) return {};
        if (!access_denied(ec) || attempt == kRenameAttempts) break;
        hooks.sleep(1s);
    }
    return ec;
}

void install_log_append(const fs::path& path, std::string_view message,
                        std::chrono::system_clock::time_point when) {
    const LocalDateTime t = clock_local_date_time_at(when);
    // Names of files and folders go in here: cleaned as the program's log is.
    const std::string line =
        fmt::format("{} {} {}\n", t.date, t.time, text_escape_controls(message));
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)fd_write_all(fd, line);
    ::close(fd);
}

InstallHooks install_hooks_system() {
    InstallHooks h;
    h.rename = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    h.wait_pid = [](std::uint32_t pid, std::chrono::milliseconds limit) {
        process_wait_exit(pid, limit);
    };
    h.spawn = [](const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd) {
        // The installed copy writes where the installer does: into the
        // programs' log of the copy that started the installer.
        return process_spawn_keeping_output(exe, args, cwd);
    };
    h.now = [] { return std::chrono::system_clock::now(); };
    return h;
}

bool install_leftover_name(std::string_view name) {
    size_t at = name.rfind(kLeftoverMark);
    if (at == std::string_view::npos || at == 0 || !plain_entry_name(name)) return false;
    std::string_view tail = name.substr(at + kLeftoverMark.size());
    if (tail.empty()) return true;
    if (tail.size() < 2 || tail[0] != '-' || tail[1] == '0') return false;
    tail.remove_prefix(1);
    int n = 0;
    const auto r = std::from_chars(tail.data(), tail.data() + tail.size(), n);
    return r.ec == std::errc() && r.ptr == tail.data() + tail.size() && n >= 2 &&
           n <= kLeftoverNames;
}

bool install_layout_name(std::string_view name) {
    static constexpr std::string_view kLayout[] = {kProgramFileName, "manual", "licenses", "lib",
                                                   "clave_actualizaciones.pub"};
    return std::find(std::begin(kLayout), std::end(kLayout), name) != std::end(kLayout);
}

nlohmann::ordered_json apply_update_run(const ApplyUpdateArgs& args, const InstallHooks& hooks) {
    const auto started = hooks.now();

    // A version outside this set never reaches a file or a log line.
    const bool versions_valid =
        install_version_text_valid(args.version) && install_version_text_valid(args.from_version);
    const std::string version = versions_valid ? args.version : std::string();
    const std::string from_version = versions_valid ? args.from_version : std::string();

    nlohmann::ordered_json result = result_start(version, from_version, unix_time_100ns(started));

    // Resolved once, here: the journal names this folder, and the start that
    // heals a cut knows the folder only by its program's resolved path, not by
    // "." or a linked parent folder it was given as.
    std::error_code ec;
    const fs::path install = fs::canonical(args.install_folder, ec);

    // Whatever is not an installation of this program is left alone: no
    // folder is made there, nothing is moved out of it and nothing started.
    if (ec || !fs::is_regular_file(install / kProgramFileName, ec)) {
        const fs::path shown = install.empty() ? fs::absolute(args.install_folder, ec) : install;
        result["error"] = fmt::format("la carpeta {} no tiene una instalación de {}",
                                      (shown.empty() ? args.install_folder : shown).string(),
                                      kAppDisplayName);
        return result;
    }

    const fs::path update = updater_data_dir(install);
    const SwapPaths paths = swap_paths(install);
    const fs::path& log = paths.log;
    const fs::path own_new_folder = update / "nuevo";
    if (fs::is_symlink(update, ec)) {
        // Set aside it could not be: nothing is written through it.
        result["error"] = "la carpeta de actualización es un enlace y no se pudo apartar";
        // Not even a failed relaunch is logged: the log is behind the link.
        if (!args.no_relaunch) relaunch(args, install, {}, hooks);
        return result;
    }

    std::optional<std::string> failure = set_aside_own_links(paths, hooks);
    install_log_append(
        log, fmt::format("Instalando v{} sobre v{} en {}", version, from_version, install.string()),
        hooks.now());

    if (args.pid != 0) {
        hooks.wait_pid(args.pid, kWaitForOldProgram);
        hooks.sleep(kPauseAfterWait);
    }

    // From here to the end no other program takes this swap for one cut
    // short; one that was is finished or undone first.
    const SwapLock lock(update, /*wait=*/true);
    const fs::path package = own_path(args.package);
    if (!failure) {
        remove_own_temporaries(paths);
        recover_locked(paths, hooks, package);
    }

    SwapPlan plan;
    plan.version = version;
    plan.from_version = from_version;
    plan.time = result["time"].get<double>();
    bool journal_written = false;
    std::vector<std::string> moved_out;

    std::error_code canon_ec;
    const fs::path update_real = fs::weakly_canonical(update, canon_ec);
    if (failure) {
        // A working place of the install that is a link and could not be set aside.
    } else if (!versions_valid) {
        failure = "la versión no es válida";
    } else if (package.empty() || canon_ec || !path_strictly_inside(package, update_real)) {
        // Only what the download left in the update folder is installed, and
        // only that is ever deleted afterwards.
        failure = fmt::format("el paquete no está en la carpeta de actualización: {}",
                              args.package.string());
    } else {
        std::error_code st_ec;
        const auto st = fs::symlink_status(package, st_ec);
        const bool zip_package = !st_ec && fs::is_regular_file(st);
        plan.new_folder = zip_package ? own_new_folder : package;

        if (zip_package) {
            const auto unpack_failure = [&](const fs::path& path, int err) {
                return fmt::format(
                    "{} {}: {}",
                    path == package ? "no se pudo leer el paquete" : "no se pudo desempaquetar",
                    shown_path(path, install), platform_errno_text(err));
            };
            auto extracted = vessoria::zip_extract(package, own_new_folder, {}, unpack_failure);
            if (extracted) {
                plan.files = extracted.value();
            } else {
                failure = extracted.error();
            }
        } else if (st_ec || !fs::is_directory(st)) {
            failure = fmt::format("no existe la carpeta de la versión nueva: {}",
                                  plan.new_folder.string());
        } else if (!own_new_folder_path(plan.new_folder, paths)) {
            // A swap takes new entries only from where the download unpacks,
            // which is all a journal names for a later start to finish or undo.
            failure = fmt::format("el paquete no está en la carpeta de actualización: {}",
                                  args.package.string());
        } else {
            plan.files = fs_count_files(plan.new_folder);
        }

        DirListing incoming;
        if (!failure) {
            incoming = fs_list_dir_sorted(plan.new_folder);
            if (incoming.error)
                failure =
                    fmt::format("no se pudo leer la carpeta {}: {}",
                                shown_path(plan.new_folder, install), reason_text(incoming.error));
        }
        if (!failure &&
            !fs::is_regular_file(fs::symlink_status(plan.new_folder / kProgramFileName, st_ec))) {
            // Without it the folder would be left with no program to start.
            failure = fmt::format("la versión nueva no trae {}", kProgramFileName);
        }

        // The user's own entries: never moved out, never replaced by the package's.
        const auto users = users_entries(install);
        // What the program may take out: its layout, what the last install
        // recorded, and what the new version brings in its place.
        const std::set<std::string> recorded = read_install_record(update);
        const auto ours = [&](std::string_view name) {
            return !users(name) &&
                   (install_layout_name(name) || recorded.count(std::string(name)) > 0 ||
                    std::binary_search(incoming.names.begin(), incoming.names.end(), name));
        };

        if (!failure) {
            const DirListing present = fs_list_dir_sorted(install);
            if (present.error)
                failure = fmt::format("no se pudo leer la carpeta {}: {}", install.string(),
                                      reason_text(present.error));
            std::vector<std::string> left;
            for (const auto& name : present.names) {
                if (name == kProgramFileName || users(name)) continue;
                (ours(name) ? plan.out : left).push_back(name);
            }
            for (const auto& name : incoming.names) {
                if (name != kProgramFileName && !users(name)) plan.in.push_back(name);
            }
            if (!failure && !left.empty()) {
                std::string names;
                for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
                install_log_append(
                    log, fmt::format("Se dejó en su sitio, por no ser de Corvane: {}", names),
                    hooks.now());
            }
        }
        if (!failure) {
            tidy_backup(paths, ours, hooks);
            // What an earlier install left and could not set aside would stand
            // where this one moves the old version out: nothing moves then.
            std::vector<std::string> moving = plan.out;
            moving.emplace_back(kProgramFileName);
            for (const auto& name : moving) {
                if (!entry_exists(paths.backup / name)) continue;
                std::vector<std::string> stuck;
                list_left(paths.backup / name, install, stuck);
                failure = fmt::format(
                    "en el respaldo quedó {} de una instalación anterior y no se pudo quitar ni "
                    "apartar: {}",
                    name, stuck.empty() ? name : stuck.front());
                break;
            }
        }
        if (!failure) {
            plan.recorded.assign(recorded.begin(), recorded.end());
            failure = write_journal(paths, plan);
            journal_written = !failure;
        }
        for (size_t i = 0; !failure && i < plan.out.size(); ++i) {
            const std::string& name = plan.out[i];
            if (auto move_ec = fs_rename_retry(install / name, paths.backup / name, hooks)) {
                failure = fmt::format("no se pudo apartar {}: {}", name, reason_text(move_ec));
            } else {
                moved_out.push_back(name);
            }
        }
        if (!failure) {
            // The old program stays in place, a second name for it in the
            // backup, until the new one is renamed over it.
            const fs::path copy = paths.backup / kProgramFileName;
            std::error_code copy_ec;
            fs::create_directories(paths.backup, copy_ec);
            fs::remove(copy, copy_ec);
            fs::create_hard_link(install / kProgramFileName, copy, copy_ec);
            if (copy_ec) fs::copy_file(install / kProgramFileName, copy, copy_ec);
            if (copy_ec) {
                failure =
                    fmt::format("no se pudo guardar una copia de {} en {}: {}", kProgramFileName,
                                shown_path(paths.backup, install), reason_text(copy_ec));
            }
        }
        for (size_t i = 0; !failure && i < plan.in.size(); ++i) {
            const std::string& name = plan.in[i];
            if (auto move_ec = fs_rename_retry(plan.new_folder / name, install / name, hooks)) {
                failure = fmt::format("no se pudo poner {} de la versión nueva en su sitio: {}",
                                      name, reason_text(move_ec));
            }
        }
        if (!failure) {
            make_program_runnable(plan.new_folder / kProgramFileName);
            if (auto move_ec = fs_rename_retry(plan.new_folder / kProgramFileName,
                                               install / kProgramFileName, hooks)) {
                failure = fmt::format("no se pudo poner {} de la versión nueva en su sitio: {}",
                                      kProgramFileName, reason_text(move_ec));
            }
        }
    }

    if (!failure) {
        const std::string left =
            finished_result(result, plan.files, finish_swap(plan, paths, hooks));
        install_log_append(
            log,
            left.empty()
                ? fmt::format("Listo: instalación limpia, {} archivo(s); se quitaron {} "
                              "elemento(s) de la versión anterior.",
                              plan.files, moved_out.size() + 1)
                : fmt::format("Listo: instalación terminada, {} archivo(s); {}.", plan.files, left),
            hooks.now());
    } else {
        result["error"] = *failure;
        // Before the journal nothing of the installation has moved: there is
        // nothing to restore, and the user should know nothing changed.
        install_log_append(
            log,
            journal_written ? fmt::format("ERROR: {}. Restaurando la versión anterior…", *failure)
                            : fmt::format("ERROR: {}. La instalación no empezó; no se cambió "
                                          "nada.",
                                          *failure),
            hooks.now());
        if (journal_written) {
            plan.undo = true;
            (void)write_journal(paths, plan);
            roll_back(plan, paths, hooks);
        }
    }
    write_result(paths, result);
    if (journal_written) close_journal(paths);
    if (!plan.new_folder.empty()) remove_new_folder(plan.new_folder, paths);

    if (!args.no_relaunch) relaunch(args, install, log, hooks);
    return result;
}

bool apply_update_recover(const fs::path& install_folder, const InstallHooks& hooks) {
    std::error_code ec;
    const fs::path install = fs::canonical(install_folder, ec);
    if (ec) return false;
    const SwapPaths paths = swap_paths(install);
    // Only a real folder: one behind a link is set aside later in the start,
    // never worked in.
    if (!fs::is_directory(fs::symlink_status(paths.update, ec))) return false;
    if (!entry_exists(paths.journal) && !own_link_or_temporary(paths)) return false;
    const SwapLock lock(paths.update, /*wait=*/false);
    if (!lock.held()) return false;  // the install step is still at work
    if (set_aside_own_links(paths, hooks)) return false;
    remove_own_temporaries(paths);
    return recover_locked(paths, hooks);
}

bool apply_update_recover(const fs::path& install_folder) {
    return apply_update_recover(install_folder, install_hooks_system());
}

nlohmann::ordered_json apply_update_main(const ApplyUpdateArgs& args) {
    auto result = apply_update_run(args, install_hooks_system());
    if (!result["ok"].get<bool>()) {
        // Install mode has no log of its own when the folder is refused: this
        // is the only place the reason shows.
        const std::string line = fmt::format("No se pudo instalar la actualización: {}\n",
                                             result["error"].get<std::string>());
        std::fputs(line.c_str(), stderr);
    }
    return result;
}

}  // namespace corvane
