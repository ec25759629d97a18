#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/forked_copy.h"
#include "../support/read_only_mount.h"
#include "../support/temp_dir.h"
#include "platform/error.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

FileReplaceOptions with_mode(unsigned mode) {
    FileReplaceOptions o;
    o.mode = mode;
    return o;
}
FileReplaceOptions following_links() {
    FileReplaceOptions o;
    o.follow_links = true;
    return o;
}
FileReplaceOptions named_temp(const fs::path& temp) {
    FileReplaceOptions o;
    o.temp = temp;
    return o;
}
FileReplaceOptions kept_temp(const fs::path& temp) {
    FileReplaceOptions o = named_temp(temp);
    o.keep_temp_on_failure = true;
    return o;
}

// What is left in the folder besides the named files.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string> known) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
}

TEST(FileReplace, ModesOfNewAndReplacedFiles) {
    TempDir dir;
    const fs::path f = dir.path() / "a.json";
    ASSERT_EQ(file_replace(f, "uno").failed, FileReplaceStep::none);
    EXPECT_EQ(read_file(f), "uno");
    EXPECT_EQ(mode_of(f), 0644u);
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(file_replace(f, "dos").failed, FileReplaceStep::none);
    EXPECT_EQ(read_file(f), "dos");
    EXPECT_EQ(mode_of(f), 0640u);  // the user's choice stays
    ASSERT_EQ(file_replace(f, "tres", with_mode(0600)).failed, FileReplaceStep::none);
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_TRUE(others(dir.path(), {"a.json"}).empty());
}

TEST(FileReplace, LinksAreFollowedOnlyWhenAsked) {
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    const fs::path real = dir.path() / "real" / "corvane.ini";
    write_file(real, "viejo");
    const fs::path link = dir.path() / "corvane.ini";
    fs::create_symlink("real/corvane.ini", link);

    ASSERT_EQ(file_replace(link, "nuevo", following_links()).failed, FileReplaceStep::none);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "nuevo");

    ASSERT_EQ(file_replace(link, "suelto").failed, FileReplaceStep::none);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "suelto");
    EXPECT_EQ(read_file(real), "nuevo");
}

TEST(FileReplace, FailuresLeaveTheTargetAndSayWhichStep) {
    TempDir dir;
    // A non-empty folder cannot be replaced by a file (root or not).
    const fs::path blocked = dir.path() / "blocked.json";
    fs::create_directories(blocked);
    write_file(blocked / "dentro", "x");

    FileReplaceResult r = file_replace(blocked, "nuevo");
    EXPECT_EQ(r.failed, FileReplaceStep::rename);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(others(dir.path(), {"blocked.json"}).empty()) << "temporary file left behind";

    const fs::path named = dir.path() / "blocked.json.tmp";
    r = file_replace(blocked, "nuevo", kept_temp(named));
    EXPECT_EQ(r.failed, FileReplaceStep::rename);
    EXPECT_EQ(read_file(named), "nuevo");
    EXPECT_EQ(read_file(blocked / "dentro"), "x");

    r = file_replace(dir.path() / "no" / "existe.json", "x");
    EXPECT_EQ(r.failed, FileReplaceStep::write);
    EXPECT_EQ(r.error, "No existe el archivo o el directorio");
}

// Contents made while they are written arrive whole and in order, small
// pieces and large alike; contents that cannot be made fail at the write
// step with their reason, and the target and the folder stay as they were.
TEST(FileReplace, StreamedContents) {
    TempDir dir;
    const fs::path f = dir.path() / "h.jsonl";
    write_file(f, "viejo\n");
    const std::string big(200000, 'b');
    std::string want;
    const auto pieces = [&](const FileSink& put) -> std::optional<std::string> {
        for (int i = 0; i < 5000; ++i) {
            const std::string line = std::to_string(i) + "\n";
            want += line;
            if (!put(line)) return std::nullopt;
        }
        want += big;
        put(big);
        want += "fin";
        put("fin");
        return std::nullopt;
    };
    ASSERT_EQ(file_replace_streamed(f, pieces).failed, FileReplaceStep::none);
    EXPECT_EQ(read_file(f), want);

    const FileReplaceResult r =
        file_replace_streamed(f, [&](const FileSink& put) -> std::optional<std::string> {
            put(big);
            return std::string("a medias");
        });
    EXPECT_EQ(r.failed, FileReplaceStep::write);
    EXPECT_EQ(r.error, "a medias");
    EXPECT_EQ(read_file(f), want);
    EXPECT_TRUE(others(dir.path(), {"h.jsonl"}).empty()) << "temporary file left behind";
}

// The copy a crash can leave behind carries a name no person picks, and the
// rule that tells it apart knows exactly that name.
TEST(FileReplace, FreshTemporaryNameIsTheProgramsOwn) {
    TempDir dir;
    const fs::path blocked = dir.path() / "corvane.ini";
    fs::create_directories(blocked);
    write_file(blocked / "dentro", "x");
    FileReplaceOptions how;
    how.keep_temp_on_failure = true;
    ASSERT_EQ(file_replace(blocked, "nuevo", how).failed, FileReplaceStep::rename);
    const std::vector<std::string> left = others(dir.path(), {"corvane.ini"});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("corvane.ini.crvn-tmp-")) << left[0];
    EXPECT_TRUE(file_replace_is_temp_name(left[0], "corvane.ini")) << left[0];

    struct Case {
        const char* name;
        bool temp;
    };
    const Case cases[] = {
        {"corvane.ini.crvn-tmp-Ab3dZ9", true},
        {"corvane.ini.crvn-tmp-Ab3dZ", false},
        {"corvane.ini.crvn-tmp-Ab3dZ90", false},
        {"corvane.ini.crvn-tmp-Ab3-Z9", false},
        {"corvane.ini.CRVN-TMP-Ab3dZ9", false},
        {"otro.ini.crvn-tmp-Ab3dZ9", false},
        // What people name their own copies.
        {"corvane.ini.backup", false},
        {"corvane.ini.old123", false},
        {"corvane.ini.201224", false},
        {"corvane.ini.Ab3dZ9", false},
        {"corvane.ini", false},
    };
    for (const Case& c : cases) EXPECT_EQ(file_replace_is_temp_name(c.name, "corvane.ini"), c.temp) << c.name;
}

// A link planted at a fixed temporary name is not written through.
TEST(FileReplace, NamedTemporaryIsNeverALink) {
    TempDir dir;
    const fs::path victim = dir.path() / "victima";
    write_file(victim, "intacto");
    const fs::path target = dir.path() / "interfaz.json";
    fs::create_symlink(victim, dir.path() / "interfaz.json.tmp");
    const FileReplaceResult r = file_replace(target, "{}", named_temp(dir.path() / "interfaz.json.tmp"));
    EXPECT_EQ(r.failed, FileReplaceStep::write);
    EXPECT_EQ(read_file(victim), "intacto");
    EXPECT_FALSE(fs::exists(target));
}

TEST(FileSystem, PrivateFoldersFilesAndRemoval) {
    TempDir dir;
    const fs::path data = dir.path() / "app" / "data";
    EXPECT_TRUE(folder_create_private(data));
    EXPECT_EQ(mode_of(data), 0700u);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    EXPECT_TRUE(folder_create_private(data));
    EXPECT_EQ(mode_of(data), 0755u);  // an existing folder is left as the user set it
    write_file(dir.path() / "archivo", "x");
    EXPECT_FALSE(folder_create_private(dir.path() / "archivo" / "sub"));

    const fs::path f = data / "corvane.ini";
    write_file(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    EXPECT_TRUE(file_make_private(f));
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_FALSE(file_make_private(data / "no-existe"));

    EXPECT_EQ(file_remove(f), 0);
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(file_remove(f), 0);  // already gone
    EXPECT_NE(file_remove(data), 0);  // a folder stays
    EXPECT_TRUE(fs::is_directory(data));
}

TEST(FileSystem, FolderWritableCheck) {
    TempDir dir;
    // Missing: made, with its parents, and left with nothing of the probe in it.
    const fs::path made = dir.path() / "nueva" / "clips";
    EXPECT_EQ(folder_check_writable(made), 0);
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_TRUE(fs::is_empty(made));
    // Under a file: the folder cannot be made.
    write_file(dir.path() / "archivo", "x");
    EXPECT_EQ(folder_check_writable(dir.path() / "archivo" / "clips"), ENOTDIR);

    const test::ReadOnlyMount disk(dir.path() / "solo_lectura");
    if (!disk.error().empty()) GTEST_SKIP() << "no se pudo montar un tmpfs: " << disk.error();
    EXPECT_EQ(folder_check_writable(dir.path() / "solo_lectura"), EROFS);
    EXPECT_EQ(folder_check_writable(dir.path() / "solo_lectura" / "dentro"), EROFS);
}

// What a folder below `root` holds, entry by entry: file bytes, a link's
// target, or "<carpeta>".
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            out[rel] = "enlace:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "<carpeta>";
        } else {
            out[rel] = read_file(it->path());
        }
    }
    return out;
}

// Some file systems (network and user-space ones) cannot rename without
// replacing, and some (FAT and the like) cannot make hard links either: a
// forked copy of the test refuses those calls as they do. On every one a
// file, a folder and a link each get a free name, and a taken one (by a file,
// or by an empty folder, which a plain rename of a folder would replace) is
// left as it was, with what was to move still beside it.
TEST(FileSystem, RenameNeverReplacesWhateverTheFileSystemRefuses) {
    struct Case {
        const char* what;
        bool renameat2;
        bool links;
    };
    const std::vector<Case> cases = {
        {"todo", true, true},
        {"sin renameat2", false, true},
        {"sin renameat2 ni enlaces", false, false},
    };
    // What moves where, and what the call must answer.
    const std::vector<std::pair<std::string, std::string>> moves = {
        {"clip.part", "libre.mp4"},     {"otro.part", "ocupado.mp4"},
        {"carpeta", "carpeta libre"},   {"otra carpeta", "carpeta ocupada"},
        {"carpeta 3", "ocupado.mp4"},   {"enlace", "enlace libre"},
        {"otro enlace", "ocupado.mp4"},
    };
    const std::string expected = "clip.part=0|otro.part=" + std::to_string(EEXIST) +
                                 "|carpeta=0|otra carpeta=" + std::to_string(EEXIST) +
                                 "|carpeta 3=" + std::to_string(EEXIST) +
                                 "|enlace=0|otro enlace=" + std::to_string(EEXIST);
    std::vector<long> link_calls{SYS_linkat};
#ifdef SYS_link
    link_calls.push_back(SYS_link);
#endif
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path& d = dir.path();
        write_file(d / "clip.part", "clip nuevo");
        write_file(d / "otro.part", "otro clip");
        write_file(d / "ocupado.mp4", "clip del usuario");
        for (const char* folder : {"carpeta", "otra carpeta", "carpeta 3"}) {
            fs::create_directories(d / folder / "img");
            write_file(d / folder / "img" / "captura.png", folder);
        }
        fs::create_directory(d / "carpeta ocupada");  // the user's, empty
        fs::create_symlink("clip.part", d / "enlace");
        fs::create_symlink("/no/existe", d / "otro enlace");
        const auto want = contents(d);
        const std::string got = test::in_forked_copy([&]() -> std::string {
            std::string text;
            if (!c.renameat2) {
                if (std::string e = test::refuse_system_calls({SYS_renameat2}, EINVAL); !e.empty())
                    return e;
                if (::renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE) != -1 ||
                    errno != EINVAL)
                    text += "renameat2 funciona|";
            }
            if (!c.links) {
                if (std::string e = test::refuse_system_calls(link_calls, EPERM); !e.empty())
                    return e;
                if (::link("a", "b") != -1 || errno != EPERM) text += "link funciona|";
            }
            for (const auto& [from, to] : moves) {
                text += (text.empty() || text.back() == '|' ? "" : "|") + from + "=" +
                        std::to_string(file_rename_noreplace(d / from, d / to));
            }
            return text;
        });
        EXPECT_EQ(got, expected) << c.what;
        // The free names took what moved, with all it holds; nothing else changed.
        const std::vector<std::pair<std::string, std::string>> taken_over = {
            {"clip.part", "libre.mp4"}, {"carpeta", "carpeta libre"}, {"enlace", "enlace libre"}};
        std::map<std::string, std::string> after;
        for (const auto& [rel, what] : want) {
            std::string at = rel;
            for (const auto& [from, to] : taken_over)
                if (rel == from || rel.starts_with(from + "/")) at = to + rel.substr(from.size());
            after[at] = what;
        }
        EXPECT_EQ(contents(d), after) << c.what;
    }
}

}  // namespace
}  // namespace corvane
