#include "web/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/config_file.h"
#include "base/file_read.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/version.h"
#include "clips/library.h"
#include "platform/folder_watch.h"
#include "recording/audio_devices.h"
#include "web/app_hooks.h"
#include "web/file_stamp.h"
#include "web/templates.h"

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

// Far above any hand-written configuration; a larger file reads as unreadable.
constexpr std::size_t kIniReadLimit = 16u << 20;

constexpr UiMonitorSize kFallbackMonitor{2560, 1440};

// The settings page polls the status every few seconds, and the disk use
// reads every clip's metadata and every automatic clip's sidecar. So the
// answer is kept while nothing in the tree that can change it has changed:
// told by the system's watch on every folder of the tree where it can watch
// them all and vouch for what it hears, else by each folder's time stamps
// (clips, voice tracks and sidecars are only ever added, replaced by a rename
// or deleted, and each of those changes its folder's time stamps).
struct FolderStamp {
    std::string path;
    FileStamp stamp;
};

// Files whose changes cannot change the disk use or anything on the clips
// page, and that change often: the statistics history (appended at every
// event; the page reads it on its own) and files being written aside (a clip
// or voice track ".part", a sidecar or history ".tmp") until they are renamed
// into place, which does count. Any other name counts: a link made in the
// place of a day folder is a name like any other.
bool name_matters(std::string_view name) {
    if (name == "estadisticas.jsonl") return false;
    for (std::string_view ext : {std::string_view(".part"), std::string_view(".tmp")}) {
        if (name.size() >= ext.size() && ascii_lower(name.substr(name.size() - ext.size())) == ext) return false;
    }
    return true;
}

// How a walk of the tree went with the watch.
struct WatchWalk {
    std::unique_ptr<FolderWatch> watch;  // none once it cannot vouch for the whole tree
    bool refused = false;                // the system had no watch left for this user
};

// Every folder of the tree (links not entered, as the listing does not enter
// them), each watched before it is looked at: a change made after its look
// then shows in the watch. The watch is dropped, and every watch it took
// given back, as soon as it cannot cover the whole tree: a folder it may not
// watch, or another file system mounted inside the tree (changes there may
// come from elsewhere).
void stamp_tree(const std::string& path, std::vector<FolderStamp>& out, WatchWalk& w) {
    if (w.watch && !w.watch->add(path)) {
        w.refused = errno == ENOSPC;
        w.watch.reset();
    }
    FileStamp stamp;
    unsigned mode = 0;
    if (!stamp_fresh_at(AT_FDCWD, path.c_str(), stamp, mode) || !S_ISDIR(mode)) {
        w.watch.reset();  // whatever took its place was not watched as a folder
        return;
    }
    if (!out.empty() && stamp.dev != out.front().stamp.dev) w.watch.reset();
    out.push_back(FolderStamp{path, stamp});
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> subs;  // (path, known to be a folder)
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)
            subs.emplace_back(path + "/" + std::string(name), e->d_type == DT_DIR);
    }
    ::closedir(dir);
    for (const auto& [sub, folder] : subs) {
        // A file the listing could not tell from a folder is nothing to watch.
        struct stat sub_st {};
        if (!folder && (::lstat(sub.c_str(), &sub_st) != 0 || !S_ISDIR(sub_st.st_mode))) continue;
        stamp_tree(sub, out, w);
    }
}

// The path below the root ("" for the root itself).
std::string below(const std::string& root, const std::string& path) {
    return path.size() > root.size() ? path.substr(root.size() + 1) : std::string();
}

void look_root(UiFolderLooks* looks, const FileStamp& root) {
    looks->root_dev = root.dev;
    looks->root_ino = root.ino;
    looks->have_root = true;
}

// The folders below the first (the tree's own) are looked at from the open
// tree: every request of the clips page checks them all, and a walk of the
// whole path for each one costs more than the rest of the check.
bool stamps_hold(const std::vector<FolderStamp>& stamps, UiFolderLooks* looks) {
    if (stamps.empty()) return false;
    const std::string& root = stamps.front().path;
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool hold = true;
    auto folders = looks ? std::make_shared<UiFolderLooks::Folders>() : nullptr;
    if (folders) folders->reserve(stamps.size());
    for (std::size_t i = 0; hold && i < stamps.size(); ++i) {
        const std::string& path = stamps[i].path;
        if (i > 0)
            hold = path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
        FileStamp now;
        unsigned mode = 0;
        hold = hold && stamp_fresh_at(fd, i == 0 ? "" : path.c_str() + root.size() + 1, now, mode);
        if (!hold) break;
        now.writes = stamps[i].stamp.writes;
        if (i == 0 && looks) look_root(looks, now);
        if (folders && S_ISDIR(mode)) folders->insert_or_assign(below(root, path), now);
        hold = S_ISDIR(mode) && same_stamp(stamps[i].stamp, now);
    }
    ::close(fd);
    if (folders) looks->folders = std::move(folders);
    return hold;
}

// The folders as they were stamped, which the watch vouches is how they are now.
std::shared_ptr<const UiFolderLooks::Folders> folders_of(const std::vector<FolderStamp>& stamps) {
    auto folders = std::make_shared<UiFolderLooks::Folders>();
    const std::string& root = stamps.front().path;
    folders->reserve(stamps.size());
    for (const FolderStamp& s : stamps) folders->insert_or_assign(below(root, s.path), s.stamp);
    return folders;
}

bool all_settled(const std::vector<FolderStamp>& stamps) {
    const timespec now = stamp_now();
    for (const auto& s : stamps)
        if (!stamp_settled(s.stamp, now)) return false;
    return true;
}

struct DiskUseCache {
    std::mutex mutex;
    std::condition_variable walked;  // a walk under way has ended
    bool walking = false;
    std::uint64_t generation = 0;  // moves on with every walk
    std::string folder;            // the clips folder, links resolved
    std::uint64_t limit_gb = 0;
    std::vector<FolderStamp> stamps;
    std::unique_ptr<FolderWatch> watch;  // none: the stamps are checked instead
    std::shared_ptr<const UiFolderLooks::Folders> folders;  // of `stamps`, once asked for
    // Files written in place heard of so far, by folder below `folder`.
    std::unordered_map<std::string, std::uint64_t> writes;
    // The watch was refused at this many folders of `folder`: while the tree
    // is that large, it is not asked for again (every try takes each watch
    // the user has left, which other programs then miss).
    std::size_t refused_at = 0;
    Json value;
    bool valid = false;
};

DiskUseCache& disk_cache() {
    static DiskUseCache* c = new DiskUseCache;  // leaked: connection threads may run at exit
    return *c;
}

std::atomic<std::uint64_t> g_walks{0};

void fill_looks(DiskUseCache& c, UiFolderLooks* looks) {
    if (!looks || c.stamps.empty()) return;
    if (!c.folders) c.folders = folders_of(c.stamps);
    look_root(looks, c.stamps.front().stamp);
    looks->folders = c.folders;
}

// Whether the kept answer still holds, filling `looks` as a check would.
bool kept_holds(DiskUseCache& c, UiFolderLooks* looks) {
    if (!c.watch) return stamps_hold(c.stamps, looks);
    if (c.watch->changed()) return false;
    // The watch follows the folder it was given, wherever it goes: the path
    // must still lead to it.
    struct stat st {};
    const FileStamp& root = c.stamps.front().stamp;
    if (::lstat(c.stamps.front().path.c_str(), &st) != 0 || st.st_dev != root.dev || st.st_ino != root.ino)
        return false;
    fill_looks(c, looks);
    return true;
}

// The folder a clips folder's path leads to, links resolved: the watch and
// the stamps are of that folder, and a link pointed elsewhere is another folder.
std::string resolved_folder(const std::filesystem::path& folder) {
    char buf[PATH_MAX];
    if (::realpath(folder.c_str(), buf)) return buf;
    return folder.string();
}

}  // namespace

std::uint64_t ui_disk_use_walks() { return g_walks.load(); }

Json ui_disk_use_cached(const std::filesystem::path& folder, std::uint64_t limit_gb, UiFolderLooks* looks) {
    auto& c = disk_cache();
    const std::string key = resolved_folder(folder);
    std::unique_lock lock(c.mutex);
    for (;;) {
        if (c.valid && c.folder == key && c.limit_gb == limit_gb && kept_holds(c, looks)) return c.value;
        if (!c.walking) break;
        // Requests that miss together share one walk and one watch.
        const std::uint64_t waited_for = c.generation + 1;
        c.walked.wait(lock, [&] { return !c.walking; });
        if (c.generation == waited_for && c.folder == key && c.limit_gb == limit_gb && !c.stamps.empty()) {
            fill_looks(c, looks);
            return c.value;
        }
    }
    c.walking = true;
    c.valid = false;  // the requests that come meanwhile wait for this walk
    if (c.folder != key) {
        c.writes.clear();
        c.refused_at = 0;
    }
    // Kept until the new watch is in place: a write in place meanwhile is
    // still heard by one of them.
    std::unique_ptr<FolderWatch> old_watch = std::move(c.watch);
    const std::string old_folder = c.folder;
    const bool try_watch = folder_watch_vouches_for(key) &&
                           !(c.refused_at > 0 && c.folder == key && c.stamps.size() >= c.refused_at);
    lock.unlock();

    // Watched and stamped before the listing: a change made meanwhile shows
    // at the next call, never as a stale answer.
    WatchWalk w;
    std::vector<FolderStamp> stamps;
    Json value;
    try {
        if (try_watch) w.watch = FolderWatch::open(name_matters);
        stamp_tree(key, stamps, w);
        value = clips_disk_usage_json(key, limit_gb);
    } catch (...) {
        // The requests waiting for this walk must not wait forever.
        lock.lock();
        c.walking = false;
        lock.unlock();
        c.walked.notify_all();
        throw;
    }
    g_walks.fetch_add(1);

    lock.lock();
    if (old_watch && old_folder == key) {
        for (const std::string& p : old_watch->written_in()) ++c.writes[below(key, p)];
    }
    old_watch.reset();
    for (FolderStamp& s : stamps) {
        auto it = c.writes.find(below(key, s.path));
        if (it != c.writes.end()) s.stamp.writes = it->second;
    }
    c.refused_at = w.refused ? stamps.size() : (w.watch ? 0 : c.refused_at);
    c.valid = !stamps.empty() && (w.watch || all_settled(stamps));
    c.folder = key;
    c.limit_gb = limit_gb;
    c.stamps = std::move(stamps);
    c.watch = std::move(w.watch);
    c.folders.reset();
    c.value = value;
    ++c.generation;
    c.walking = false;
    fill_looks(c, looks);
    lock.unlock();
    c.walked.notify_all();
    return value;
}

const UiSettingKey* ui_settings_key_find(std::string_view section, std::string_view key) {
    for (const auto& row : UiSettingsKeys)
        if (row.section == section && row.key == key) return &row;
    return nullptr;
}

Json ui_state_json() {
    std::string text;
    if (auto read = file_read_up_to(config_ini_path(), kIniReadLimit + 1); read && read->size() <= kIniReadLimit)
        text = std::move(*read);
    const IniTable table = config_parse_ini(text);
    Json values = Json::object();
    for (const auto& row : UiSettingsKeys) {
        values[fmt::format("{}.{}", row.section, row.key)] =
            config_ini_get(table, row.section, row.key).value_or("");
    }

    const Settings settings = config_load();
    auto hooks = ui_app_hooks();

    Json reply = Json::object();
    reply["version"] = kVersionText;
    reply["fecha"] = kBuildDateText;
    reply["valores"] = std::move(values);
    reply["avisos"] = settings.warnings;
    reply["salidas"] = audio_list_endpoints_json(1);
    reply["microfonos"] = audio_list_endpoints_json(0);
    reply["reiniciar"] = UiRestartPending.load(std::memory_order_relaxed);
    reply["avisos_corriendo"] = hooks->notices_running ? hooks->notices_running() : false;
    reply["carpeta"] = settings.general.carpeta_clips.string();
    reply["ini"] = config_ini_path().string();
    reply["registro"] = log_file_path().string();
    reply["detector"] = DetectorEnabledFlag.load(std::memory_order_relaxed);
    reply["juego_al_frente"] = GameInFrontFlag.load(std::memory_order_relaxed);
    reply["previa"] = hooks->warmup_lobby ? hooks->warmup_lobby() : false;
    std::optional<UiGameStatus> game = hooks->game_status ? hooks->game_status() : std::nullopt;
    if (game) {
        Json g = Json::object();
        g["titulo"] = game->titulo;
        g["exe"] = game->exe;
        g["warzone"] = game->warzone;
        reply["juego"] = std::move(g);
    } else {
        reply["juego"] = nullptr;
    }
    reply["disco"] = ui_disk_use_cached(settings.general.carpeta_clips, settings.clips.limite_disco_gb);
    reply["primera_vez"] = FirstRunFlag.load(std::memory_order_relaxed);
    std::optional<UiMonitorSize> monitor = hooks->monitor ? hooks->monitor() : std::nullopt;
    if (!monitor || monitor->width == 0 || monitor->height == 0) monitor = kFallbackMonitor;
    reply["monitor"] = Json::array({monitor->width, monitor->height});
    std::optional<UiVideoCodec> codec = hooks->video_codec ? hooks->video_codec() : std::nullopt;
    if (codec) reply["codec"] = Json{{"pedido", codec->pedido}, {"usado", codec->usado}};
    else reply["codec"] = nullptr;
    return reply;
}

}  // namespace corvane
