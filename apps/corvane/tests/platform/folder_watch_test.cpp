#include "platform/folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(FolderWatch, VouchesOnlyForFileSystemsChangedThroughThisKernel) {
    struct Case {
        const char* what;
        std::int64_t type;
        bool vouched;
    };
    const Case cases[] = {
        {"ext4", 0xEF53, true},           {"tmpfs", 0x01021994, true},     {"btrfs", 0x9123683E, true},
        {"xfs", 0x58465342, true},        {"overlay", 0x794C7630, true},   {"FUSE", 0x65735546, false},
        {"NFS", 0x6969, false},           {"SMB", 0x517B, false},          {"CIFS", 0xFF534D42, false},
        {"SMB2", 0xFE534D42, false},      {"9P", 0x01021997, false},       {"Ceph", 0x00C36400, false},
        {"AFS", 0x5346414F, false},       {"Coda", 0x73757245, false},     {"GFS2", 0x01161970, false},
        {"OCFS2", 0x7461636F, false},
    };
    for (const Case& c : cases) EXPECT_EQ(folder_watch_vouches_for_type(c.type), c.vouched) << c.what;
    EXPECT_FALSE(folder_watch_vouches_for("/no/such/folder/here"));
}

bool ends_with_mp4(std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".mp4"; }

// Writes to names the watcher does not care about go unheard; a file that
// matters written in place is heard, with its folder.
TEST(FolderWatch, HearsWritesInPlaceToNamesThatMatterOnly) {
    test::TempDir dir;
    const fs::path sub = dir.path() / "sub";
    fs::create_directories(sub);
    test::write_file(sub / "a.mp4", "aaaa");
    auto watch = FolderWatch::open(ends_with_mp4);
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->add(dir.path().string()));
    ASSERT_TRUE(watch->add(sub.string()));
    EXPECT_FALSE(watch->changed());

    test::write_file(sub / "a.mp4.part", "pp");
    test::write_file(dir.path() / "log.jsonl", "{}\n");
    ASSERT_EQ(::truncate((sub / "a.mp4.part").c_str(), 0), 0);
    EXPECT_FALSE(watch->changed());
    EXPECT_TRUE(watch->written_in().empty());

    ASSERT_EQ(::truncate((sub / "a.mp4").c_str(), 1), 0);
    EXPECT_TRUE(watch->changed());
    EXPECT_EQ(watch->written_in(), std::vector<std::string>{sub.string()});
    EXPECT_TRUE(watch->changed());  // stays so

    // A folder made counts whatever its name.
    auto again = FolderWatch::open(ends_with_mp4);
    ASSERT_TRUE(again->add(dir.path().string()));
    fs::create_directory(dir.path() / "x.part");
    EXPECT_TRUE(again->changed());
    EXPECT_TRUE(again->written_in().empty());
}

// A FUSE file system (bindfs) mounted for the test; skipped where none can be.
class BindMount {
  public:
    BindMount(const fs::path& from, const fs::path& to) : to_(to) {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v bindfs >/dev/null 2>&1") != 0) {
            why_ = "bindfs or /dev/fuse is missing here";
            return;
        }
        const std::string cmd = "bindfs '" + from.string() + "' '" + to.string() + "' 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            why_ = "bindfs could not mount (no FUSE in this environment?)";
            return;
        }
        mounted_ = true;
    }
    ~BindMount() {
        if (mounted_) (void)std::system(("fusermount -u '" + to_.string() + "' || umount -l '" + to_.string() + "'").c_str());
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    fs::path to_;
    bool mounted_ = false;
    std::string why_;
};

// A FUSE folder is not vouched for; and a file system mounted anywhere (over
// a watched folder, say) counts as a change the watch could not follow.
TEST(FolderWatch, FuseIsNotVouchedForAndAMountCountsAsAChange) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "far");
    fs::create_directories(dir.path() / "near");
    auto watch = FolderWatch::open();
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->add((dir.path() / "near").string()));
    ASSERT_FALSE(watch->changed());
    BindMount mount(dir.path() / "far", dir.path() / "near");
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    EXPECT_FALSE(folder_watch_vouches_for((dir.path() / "near").string()));
    EXPECT_TRUE(watch->changed());
}

}  // namespace
}  // namespace corvane
