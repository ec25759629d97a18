#include "clips/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Leftovers, Names) {
    struct Case {
        const char* name;
        bool part;
        bool ini_copy;
    };
    const Case cases[] = {
        {"CRVN_2026-01-05_21-00-00_a.mp4.part", true, false},
        {"CRVN_2026-01-05_21-00-00_a_mic.m4a.part", true, false},
        {"X.MP4.PART", true, false},
        {".mp4.part", false, false},  // no clip's name is that short
        {"a.mp4", false, false},
        {"a.part", false, false},
        {"a.json.tmp", false, false},
        {"corvane.ini.Ab3dZ9", false, true},
        {"corvane.ini.abc12", false, false},
        {"corvane.ini.abc1234", false, false},
        {"corvane.ini.ab-d12", false, false},
        {"corvane.ini", false, false},
        {"otro.ini.Ab3dZ9", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leftover_is_part_name(c.name), c.part) << c.name;
        EXPECT_EQ(leftover_is_ini_copy_name(c.name, "corvane.ini"), c.ini_copy) << c.name;
    }
}

void make(const fs::path& p, std::time_t written) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "x");
    const timespec t[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Only files written aside, left long before the start, go: each with a line
// naming it. A part of a save that may be under way, a finished clip, a
// folder reached through a link and a link named like a copy all stay.
TEST(Leftovers, RemovesOldPartsAndSettingsCopiesOnly) {
    test::TempDir dir;
    const std::time_t now = ::time(nullptr);
    const std::time_t hours_ago = now - 3 * 3600;
    const fs::path clips = dir.path() / "clips";
    const fs::path data = dir.path() / "data";
    const fs::path outside = dir.path() / "fuera";
    make(clips / "2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_a.mp4.part", hours_ago);
    make(clips / "2026-01-05/Manual/CRVN_2026-01-05_21-00-00_m_mic.m4a.part", hours_ago);
    make(clips / "2026-01-05/Manual/CRVN_2026-01-05_22-00-00_n.mp4.part", now - 10);  // may be a save under way
    make(clips / "2026-01-05/Manual/CRVN_2026-01-05_20-00-00_o.mp4", hours_ago);
    make(outside / "CRVN_2026-01-05_21-00-00_l.mp4.part", hours_ago);
    fs::create_directory_symlink(outside, clips / "2026-01-06");
    make(data / "corvane.ini", hours_ago);
    make(data / "corvane.ini.Q7xY2a", hours_ago);
    make(data / "corvane.ini.R8zZ3b", now - 10);
    make(data / "interfaz.json.Q7xY2a", hours_ago);
    fs::create_symlink(outside / "CRVN_2026-01-05_21-00-00_l.mp4.part", data / "corvane.ini.S9aA4c");

    std::vector<std::string> lines;
    const std::size_t n =
        leftovers_remove(clips, data / "corvane.ini", now, 60s, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(n, 3u);
    std::set<std::string> left;
    for (const fs::path& root : {clips, data, outside})
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_symlink() || !it->is_directory()) left.insert(it->path().lexically_relative(dir.path()).string());
    EXPECT_EQ(left, (std::set<std::string>{
                        "clips/2026-01-05/Manual/CRVN_2026-01-05_22-00-00_n.mp4.part",
                        "clips/2026-01-05/Manual/CRVN_2026-01-05_20-00-00_o.mp4",
                        "clips/2026-01-06",
                        "fuera/CRVN_2026-01-05_21-00-00_l.mp4.part",
                        "data/corvane.ini",
                        "data/corvane.ini.R8zZ3b",
                        "data/interfaz.json.Q7xY2a",
                        "data/corvane.ini.S9aA4c",
                    }));
    ASSERT_EQ(lines.size(), 3u);
    const std::string all = lines[0] + "\n" + lines[1] + "\n" + lines[2];
    EXPECT_NE(all.find("[CORVANE] Se borró una copia temporal de la configuración que dejó una sesión interrumpida: " +
                       (data / "corvane.ini.Q7xY2a").string()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("[CORVANE] Se borró un clip a medio guardar que dejó una sesión interrumpida: " +
                       (clips / "2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_a.mp4.part").string()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("CRVN_2026-01-05_21-00-00_m_mic.m4a.part"), std::string::npos) << all;
}

// Settings kept through a link are written beside the file it leads to, and
// so are their temporary copies.
TEST(Leftovers, SettingsCopiesBesideTheLinkedFile) {
    test::TempDir dir;
    const std::time_t now = ::time(nullptr);
    make(dir.path() / "real" / "mi.ini", now - 7200);
    make(dir.path() / "real" / "mi.ini.Zz9Yy8", now - 7200);
    fs::create_directories(dir.path() / "data");
    fs::create_symlink(dir.path() / "real" / "mi.ini", dir.path() / "data" / "mi.ini");
    std::vector<std::string> lines;
    EXPECT_EQ(leftovers_remove({}, dir.path() / "data" / "mi.ini", now, 60s,
                               [&](std::string_view l) { lines.emplace_back(l); }),
              1u);
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "mi.ini.Zz9Yy8"));
    EXPECT_TRUE(fs::exists(dir.path() / "real" / "mi.ini"));
}

}  // namespace
}  // namespace corvane
