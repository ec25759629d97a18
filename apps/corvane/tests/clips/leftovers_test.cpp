#include "clips/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/command.h"
#include "../support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Leftovers, Names) {
    struct Case {
        const char* relative;
        bool part;  // ends like a file written aside
        bool own;   // the program's own, where its saver writes it
    };
    const Case cases[] = {
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual.mp4.part", true, true},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual_2.mp4.part", true, true},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual_mic.m4a.part", true, true},
        {"2026-01-05/Muertes/CRVN_2026-01-05_21-00-00_muerte.mp4.part", true, true},
        {"2026-01-05/Muertes/CRVN_2026-01-05_21-00-00_derribo-3_mic.m4a.part", true, true},
        {"2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_baja.mp4.part", true, true},
        {"2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_bajas-x12-2.mp4.part", true, true},
        {"2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_bajas-x12_2.mp4.part", true, true},
        {"2026-01-05/Muertes/CRVN_2026-01-05_21-00-00_muerte_3_mic.m4a.part", true, true},
        // Someone else's: another name, case, word, folder, day or depth.
        {"Descargas/pelicula.mp4.part", true, false},
        {"pelicula.mp4.part", true, false},
        {"2026-01-05/Manual/pelicula.mp4.part", true, false},
        {"2026-01-05/Manual/X.MP4.PART", true, false},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_MANUAL.MP4.PART", true, false},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual-2.mp4.part", true, false},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_muerte.mp4.part", true, false},
        {"2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_muerte.mp4.part", true, false},
        {"2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_bajas-x.mp4.part", true, false},
        {"2026-01-05/Muertes/CRVN_2026-01-06_21-00-00_muerte.mp4.part", true, false},
        {"2026-01-05/Muertes/CRVN_2026-01-05_21-00_muerte.mp4.part", true, false},
        {"2026-01-05/Otros/CRVN_2026-01-05_21-00-00_muerte.mp4.part", true, false},
        {"enero/Muertes/CRVN_enero_21-00-00_muerte.mp4.part", true, false},
        {"CRVN_2026-01-05_21-00-00_manual.mp4.part", true, false},
        {"2026-01-05/CRVN_2026-01-05_21-00-00_manual.mp4.part", true, false},
        {"x/2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual.mp4.part", true, false},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual.mp4", false, false},
        {"2026-01-05/Manual/CRVN_2026-01-05_21-00-00_manual.part", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leftover_is_part_name(fs::path(c.relative).filename().string()), c.part) << c.relative;
        EXPECT_EQ(leftover_is_own_part(c.relative), c.own) << c.relative;
    }
}

void make(const fs::path& p, std::time_t written) {
    fs::create_directories(p.parent_path());
    test::write_file(p, "x");
    const timespec t[2] = {{written, 0}, {written, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

ReplacedFile settings_file(const fs::path& ini) {
    return {ini, "una copia temporal de la configuración", true};
}

// Every file left below `roots`, links included, relative to `base`.
std::set<std::string> files_left(const fs::path& base, std::initializer_list<fs::path> roots) {
    std::set<std::string> left;
    for (const fs::path& root : roots)
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_symlink() || !it->is_directory()) left.insert(it->path().lexically_relative(base).string());
    return left;
}

// Only the program's own files written aside, left long before the start,
// go: each with a line naming it. A part of a save that may be under way, a
// finished clip, a folder reached through a link, a link named like the
// program's own file, a ".part" of anyone else and a person's own copy of
// the settings all stay; the ".part" files left are told in one line.
TEST(Leftovers, RemovesOldPartsAndSettingsCopiesOnly) {
    test::TempDir dir;
    const std::time_t now = ::time(nullptr);
    const std::time_t hours_ago = now - 3 * 3600;
    const fs::path clips = dir.path() / "clips";
    const fs::path data = dir.path() / "data";
    const fs::path outside = dir.path() / "fuera";
    const std::string day = "2026-01-05/";
    make(clips / (day + "Bajas/CRVN_2026-01-05_21-00-00_baja.mp4.part"), hours_ago);
    make(clips / (day + "Manual/CRVN_2026-01-05_21-00-00_manual_mic.m4a.part"), hours_ago);
    make(clips / (day + "Manual/CRVN_2026-01-05_22-00-00_manual.mp4.part"), now - 10);  // may be a save under way
    make(clips / (day + "Manual/CRVN_2026-01-05_20-00-00_manual.mp4"), hours_ago);
    make(clips / "Descargas/pelicula.mp4.part", hours_ago);
    make(clips / (day + "Manual/CRVN_2026-01-05_21-00-00_m.mp4.part"), hours_ago);
    make(outside / "Muertes/CRVN_2026-01-06_21-00-00_muerte.mp4.part", hours_ago);
    fs::create_directory_symlink(outside, clips / "2026-01-06");
    make(outside / "guardado.mp4", hours_ago);
    fs::create_directories(clips / (day + "Muertes"));
    fs::create_symlink(outside / "guardado.mp4", clips / (day + "Muertes/CRVN_2026-01-05_21-00-00_muerte.mp4.part"));
    make(data / "corvane.ini", hours_ago);
    make(data / "corvane.ini.crvn-tmp-Q7xY2a", hours_ago);
    make(data / "corvane.ini.crvn-tmp-R8zZ3b", now - 10);
    make(data / "interfaz.json.crvn-tmp-Q7xY2a", hours_ago);
    for (const char* mine : {"corvane.ini.backup", "corvane.ini.old123", "corvane.ini.201224"})
        make(data / mine, hours_ago);
    fs::create_symlink(outside / "guardado.mp4", data / "corvane.ini.crvn-tmp-S9aA4c");

    std::vector<std::string> lines;
    const std::size_t n =
        leftovers_remove(clips, {settings_file(data / "corvane.ini")}, now, 60s,
                         [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(files_left(dir.path(), {clips, data, outside}),
              (std::set<std::string>{
                  "clips/2026-01-05/Manual/CRVN_2026-01-05_22-00-00_manual.mp4.part",
                  "clips/2026-01-05/Manual/CRVN_2026-01-05_20-00-00_manual.mp4",
                  "clips/2026-01-05/Manual/CRVN_2026-01-05_21-00-00_m.mp4.part",
                  "clips/2026-01-05/Muertes/CRVN_2026-01-05_21-00-00_muerte.mp4.part",
                  "clips/Descargas/pelicula.mp4.part",
                  "clips/2026-01-06",
                  "fuera/Muertes/CRVN_2026-01-06_21-00-00_muerte.mp4.part",
                  "fuera/guardado.mp4",
                  "data/corvane.ini",
                  "data/corvane.ini.crvn-tmp-R8zZ3b",
                  "data/interfaz.json.crvn-tmp-Q7xY2a",
                  "data/corvane.ini.crvn-tmp-S9aA4c",
                  "data/corvane.ini.backup",
                  "data/corvane.ini.old123",
                  "data/corvane.ini.201224",
              }));
    ASSERT_EQ(lines.size(), 4u);
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("[CORVANE] Se borró una copia temporal de la configuración que dejó una sesión interrumpida: " +
                       (data / "corvane.ini.crvn-tmp-Q7xY2a").string()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("[CORVANE] Se borró un clip a medio guardar que dejó una sesión interrumpida: " +
                       (clips / "2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_baja.mp4.part").string()),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("CRVN_2026-01-05_21-00-00_manual_mic.m4a.part"), std::string::npos) << all;
    EXPECT_NE(all.find("[CORVANE] Se dejaron sin tocar 2 archivo(s) «.part» que Corvane no escribió"),
              std::string::npos)
        << all;
}

// A history rewrite cut short leaves its copy beside the file the history's
// path leads to (a synced folder, say): that copy goes once it is old; the
// user's own copies of the history stay.
TEST(Leftovers, RemovesOldHistoryCopiesBesideTheFileOnly) {
    test::TempDir dir;
    const std::time_t now = ::time(nullptr);
    const std::time_t hours_ago = now - 3 * 3600;
    const fs::path clips = dir.path() / "clips";
    const fs::path synced = dir.path() / "sincronizado";
    make(synced / "estadisticas.jsonl", hours_ago);
    fs::create_directories(clips);
    fs::create_symlink(synced / "estadisticas.jsonl", clips / "estadisticas.jsonl");
    make(synced / "estadisticas.jsonl.crvn-tmp-Q7xY2a", hours_ago);
    make(synced / "estadisticas.jsonl.crvn-tmp-R8zZ3b", now - 10);  // a rewrite may be under way
    make(synced / "estadisticas.jsonl.bak", hours_ago);
    make(synced / "estadisticas.jsonl.201224", hours_ago);

    std::vector<std::string> lines;
    const ReplacedFile history{clips / "estadisticas.jsonl", "una copia temporal del historial", true};
    EXPECT_EQ(leftovers_remove(clips, {history}, now, 60s, [&](std::string_view l) { lines.emplace_back(l); }), 1u);
    EXPECT_EQ(files_left(dir.path(), {clips, synced}),
              (std::set<std::string>{"clips/estadisticas.jsonl", "sincronizado/estadisticas.jsonl",
                                     "sincronizado/estadisticas.jsonl.crvn-tmp-R8zZ3b",
                                     "sincronizado/estadisticas.jsonl.bak",
                                     "sincronizado/estadisticas.jsonl.201224"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[CORVANE] Se borró una copia temporal del historial que dejó una sesión interrumpida: " +
                            (synced / "estadisticas.jsonl.crvn-tmp-Q7xY2a").string());
}

// A file system that does not tell the type of its entries, as FUSE and
// network mounts may: an ext2 image made without entry types, seen through
// bindfs. Needs root, a loop device, /dev/fuse and bindfs; `why` says which
// was missing.
class NoTypeMount {
  public:
    explicit NoTypeMount(const fs::path& scratch) : lower_(scratch / "bajo"), upper_(scratch / "fuse") {
        if (::geteuid() != 0) {
            why_ = "mounting needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || test::run_command({"sh", "-c", "command -v bindfs"}) != 0) {
            why_ = "bindfs or /dev/fuse is missing here";
            return;
        }
        fs::create_directories(lower_);
        fs::create_directories(upper_);
        const std::string image = (scratch / "disco.img").string();
        if (test::run_command({"truncate", "-s", "8M", image}) != 0 ||
            test::run_command({"mkfs.ext2", "-q", "-F", "-O", "^filetype", image}) != 0) {
            why_ = "mkfs.ext2 could not make the image";
            return;
        }
        if (test::run_command({"mount", "-o", "loop", image, lower_.string()}) != 0) {
            why_ = "the image could not be mounted (no loop device here?)";
            return;
        }
        lower_mounted_ = true;
        if (test::run_command({"bindfs", lower_.string(), upper_.string()}) != 0) {
            why_ = "bindfs could not mount";
            return;
        }
        upper_mounted_ = true;
    }
    ~NoTypeMount() {
        if (upper_mounted_ && test::run_command({"fusermount", "-u", upper_.string()}) != 0)
            ::umount2(upper_.c_str(), MNT_DETACH);
        if (lower_mounted_) ::umount2(lower_.c_str(), MNT_DETACH);
    }
    NoTypeMount(const NoTypeMount&) = delete;
    NoTypeMount& operator=(const NoTypeMount&) = delete;
    bool mounted() const { return upper_mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return upper_; }

  private:
    fs::path lower_, upper_;
    bool lower_mounted_ = false, upper_mounted_ = false;
    std::string why_;
};

// The type a folder listing gives the entry `name` of `folder`.
int listed_type(const fs::path& folder, const std::string& name) {
    int type = -1;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (name == e->d_name) type = e->d_type;
        ::closedir(d);
    }
    return type;
}

// Where the listing cannot tell a link from a folder, the sweep still never
// goes through one: neither into a day folder that is a link, nor through a
// link named like the program's own file.
TEST(Leftovers, NoLinkIsFollowedWhereEntriesHaveNoType) {
    test::TempDir dir;
    NoTypeMount disk(dir.path());
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::time_t now = ::time(nullptr);
    const std::time_t hours_ago = now - 3 * 3600;
    const fs::path clips = disk.path() / "clips";
    const fs::path outside = disk.path() / "fuera";
    const fs::path far_part = outside / "Muertes/CRVN_2026-01-06_21-00-00_muerte.mp4.part";
    make(far_part, hours_ago);
    make(outside / "guardado.mp4", hours_ago);
    fs::create_directories(clips / "2026-01-05/Bajas");
    fs::create_directory_symlink("../fuera", clips / "2026-01-06");
    const fs::path own_link = clips / "2026-01-05/Bajas/CRVN_2026-01-05_21-00-00_baja.mp4.part";
    fs::create_symlink("../../../fuera/guardado.mp4", own_link);
    const fs::path own = clips / "2026-01-05/Bajas/CRVN_2026-01-05_21-00-01_baja.mp4.part";
    make(own, hours_ago);
    ASSERT_EQ(listed_type(clips, "2026-01-06"), DT_UNKNOWN) << "the mount tells entry types: nothing to test";

    std::vector<std::string> lines;
    EXPECT_EQ(leftovers_remove(clips, {}, now, 60s, [&](std::string_view l) { lines.emplace_back(l); }), 1u);
    EXPECT_FALSE(fs::exists(own));  // the walk did go down the real folders
    EXPECT_TRUE(fs::exists(far_part)) << "a folder link was entered";
    EXPECT_TRUE(fs::is_symlink(own_link)) << "a link was taken for a file";
    EXPECT_TRUE(fs::exists(outside / "guardado.mp4"));
}

// Settings kept through a link are written beside the file it leads to, and
// so are their temporary copies.
TEST(Leftovers, SettingsCopiesBesideTheLinkedFile) {
    test::TempDir dir;
    const std::time_t now = ::time(nullptr);
    make(dir.path() / "real" / "mi.ini", now - 7200);
    make(dir.path() / "real" / "mi.ini.crvn-tmp-Zz9Yy8", now - 7200);
    fs::create_directories(dir.path() / "data");
    fs::create_symlink(dir.path() / "real" / "mi.ini", dir.path() / "data" / "mi.ini");
    std::vector<std::string> lines;
    EXPECT_EQ(leftovers_remove({}, {settings_file(dir.path() / "data" / "mi.ini")}, now, 60s,
                               [&](std::string_view l) { lines.emplace_back(l); }),
              1u);
    EXPECT_FALSE(fs::exists(dir.path() / "real" / "mi.ini.crvn-tmp-Zz9Yy8"));
    EXPECT_TRUE(fs::exists(dir.path() / "real" / "mi.ini"));
}

// Every file the program replaces whole, as start-up lists them: an old copy
// file_replace named for exactly that file, beside the file its writer
// replaces, goes with a line naming it; whatever only looks like one stays.
TEST(Leftovers, RemovesOldCopiesOfEveryFileReplacedWholeOnly) {
    test::TempDir dir;
    const std::time_t now = ::time(nullptr);
    const std::time_t hours_ago = now - 3 * 3600;
    const fs::path clips = dir.path() / "clips";
    const fs::path data = dir.path() / "data";
    const fs::path outside = dir.path() / "fuera";
    const std::vector<ReplacedFile> replaced = {
        settings_file(data / "corvane.ini"),
        {clips / "estadisticas.jsonl", "una copia temporal del historial", true},
        {data / "interfaz.json", "una copia temporal del archivo de la interfaz", false},
        {data / "abrir.html", "una copia temporal de la página que abre la ventana", false},
        {data / "actualizacion/ultima_busqueda.txt", "una copia temporal de la última búsqueda", false},
    };
    enum class Kind { old_file, fresh_file, folder, link };
    struct Case {
        const char* relative;
        Kind kind;
        const char* what;  // the removal line's words; none: it stays
    };
    const Case cases[] = {
        {"data/corvane.ini.crvn-tmp-Q7xY2a", Kind::old_file, "una copia temporal de la configuración"},
        {"clips/estadisticas.jsonl.crvn-tmp-Q7xY2a", Kind::old_file, "una copia temporal del historial"},
        {"data/interfaz.json.crvn-tmp-Q7xY2a", Kind::old_file, "una copia temporal del archivo de la interfaz"},
        {"data/abrir.html.crvn-tmp-0aZ9zA", Kind::old_file, "una copia temporal de la página que abre la ventana"},
        {"data/actualizacion/ultima_busqueda.txt.crvn-tmp-Q7xY2a", Kind::old_file,
         "una copia temporal de la última búsqueda"},
        // Not file_replace's name: a suffix one short or one long, not
        // letters and digits, another mark.
        {"data/interfaz.json.crvn-tmp-Q7xY2", Kind::old_file, nullptr},
        {"data/interfaz.json.crvn-tmp-Q7xY2ab", Kind::old_file, nullptr},
        {"data/abrir.html.crvn-tmp-Q7_Y2a", Kind::old_file, nullptr},
        {"data/interfaz.json.tmp", Kind::old_file, nullptr},
        {"data/interfaz.json.crvn-tmpQ7xY2a", Kind::old_file, nullptr},
        // Another file's copy, or a listed name's copy in another folder.
        {"data/otro.json.crvn-tmp-Q7xY2a", Kind::old_file, nullptr},
        {"data/ultima_busqueda.txt.crvn-tmp-Q7xY2a", Kind::old_file, nullptr},
        {"data/actualizacion/interfaz.json.crvn-tmp-Q7xY2a", Kind::old_file, nullptr},
        {"clips/interfaz.json.crvn-tmp-Q7xY2a", Kind::old_file, nullptr},
        // Beside the file a link leads to, where a writer that replaces the
        // link itself never writes.
        {"fuera/abrir.html.crvn-tmp-Q7xY2a", Kind::old_file, nullptr},
        // The exact name, but no regular file of its own, or one this run
        // may be writing.
        {"data/abrir.html.crvn-tmp-Dir123", Kind::folder, nullptr},
        {"data/interfaz.json.crvn-tmp-Lnk123", Kind::link, nullptr},
        {"data/interfaz.json.crvn-tmp-R8zZ3b", Kind::fresh_file, nullptr},
        {"data/actualizacion/ultima_busqueda.txt.crvn-tmp-R8zZ3b", Kind::fresh_file, nullptr},
    };
    make(outside / "abrir.html", hours_ago);
    fs::create_directories(data);
    fs::create_symlink(outside / "abrir.html", data / "abrir.html");
    make(data / "interfaz.json", hours_ago);
    for (const Case& c : cases) {
        const fs::path p = dir.path() / c.relative;
        switch (c.kind) {
            case Kind::old_file: make(p, hours_ago); break;
            case Kind::fresh_file: make(p, now - 10); break;
            case Kind::folder: make(p / "dentro", hours_ago); break;
            case Kind::link: fs::create_symlink(outside / "abrir.html", p); break;
        }
        if (c.kind == Kind::folder || c.kind == Kind::link) {
            const timespec t[2] = {{hours_ago, 0}, {hours_ago, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
        }
    }

    std::vector<std::string> lines;
    const std::size_t n =
        leftovers_remove(clips, replaced, now, 60s, [&](std::string_view l) { lines.emplace_back(l); });
    std::set<std::string> told;
    for (const Case& c : cases) {
        const fs::path p = dir.path() / c.relative;
        EXPECT_EQ(fs::exists(fs::symlink_status(p)), c.what == nullptr) << c.relative;
        if (c.what)
            told.insert(fmt::format("[CORVANE] Se borró {} que dejó una sesión interrumpida: {}", c.what, p.c_str()));
    }
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), told);
    EXPECT_EQ(lines.size(), told.size());
    EXPECT_TRUE(fs::exists(outside / "abrir.html"));
    EXPECT_TRUE(fs::exists(data / "interfaz.json"));
}

}  // namespace
}  // namespace corvane
