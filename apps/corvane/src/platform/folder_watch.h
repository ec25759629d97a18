// Tells whether anything that matters has changed in a set of folders since
// they were first watched, without looking at them again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class FolderWatch {
  public:
    // Whether a change to the file named `name` (its name only) can matter
    // to the watcher. Changes to folders always matter.
    using NameFilter = std::function<bool(std::string_view name)>;

    // None when the system cannot watch folders at all (no watch left for
    // this user, too many open files). Without a filter every name matters.
    static std::unique_ptr<FolderWatch> open(NameFilter matters = {});
    virtual ~FolderWatch() = default;

    // Starts watching the folder at `path` itself (a link is not followed):
    // names added to it, removed or renamed, files in it written (in place
    // too) or their metadata changed, the folder removed or moved away. False
    // when it cannot be watched (not a folder, gone, no watch left for this
    // user); the watches taken so far are kept until the watch is dropped.
    virtual bool add(const std::string& path) = 0;

    // True once anything of the above happened to a name that matters in a
    // watched folder after it was added, or when changes may have been
    // missed (the system dropped some, or a file system was mounted or
    // unmounted anywhere: one mounted over a watched folder hides it from the
    // watch); stays true from then on.
    virtual bool changed() = 0;

    // The watched folders (as given to add) in which a file that matters was
    // written in place so far: such a write changes no folder's time stamps.
    virtual std::vector<std::string> written_in() = 0;
};

// Whether the system's watch sees every change made to a folder on a file
// system of this type (statfs f_type). A network or FUSE file system can be
// changed from its far side without the watch hearing of it.
bool folder_watch_vouches_for_type(std::int64_t fs_type);

// The same for the file system that holds `path`; false when it cannot be told.
bool folder_watch_vouches_for(const std::string& path);

}  // namespace corvane
