#include "clips/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include <ctime>

#include "../support/child_memory.h"
#include "../support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using test::read_file;

// Writes a file, making its folders first.
void write_file_making_folders(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    test::write_file(p, data);
}

void write_size(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

class ClipsLibrary : public ::testing::Test {
  protected:
    void TearDown() override {
        clips_set_file_ops_for_tests({});
        // Rights a test took away come back, so that the folder can go.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
    }
    test::TempDir scratch;
    const fs::path dir = scratch.path();
};

TEST_F(ClipsLibrary, ListingFindsClipsByExtensionOnlyAndAddsTheVoiceTrack) {
    write_size(dir / "2026-01-05/Bajas/a.mp4", 1000);
    write_size(dir / "2026-01-05/Bajas/a_mic.m4a", 200);
    write_size(dir / "2026-01-05/Manual/CLIP.MP4", 10);
    write_size(dir / "2026-01-05/Manual/b.mp4.part", 10);
    write_size(dir / "2026-01-05/Manual/.mp4", 10);
    write_size(dir / "2026-01-05/Manual/notes.json", 10);
    fs::create_directories(dir / "2026-01-05/x.mp4");
    write_size(dir / "2026-01-05/x.mp4/inner.mp4", 7);

    std::vector<ClipRecord> out;
    clips_scan_folder(dir, out);
    std::map<std::string, std::uint64_t> found;
    for (const auto& r : out) found[fs::relative(r.path, dir).string()] = r.size;
    EXPECT_EQ(found, (std::map<std::string, std::uint64_t>{{"2026-01-05/Bajas/a.mp4", 1200},
                                                           {"2026-01-05/Manual/CLIP.MP4", 10},
                                                           {"2026-01-05/x.mp4/inner.mp4", 7}}));
}

TEST_F(ClipsLibrary, ListingReportsModifiedTimeAsFiletime) {
    write_size(dir / "a.mp4", 1);
    struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.mp4").c_str(), times, 0), 0);
    std::vector<ClipRecord> out;
    clips_scan_folder(dir, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].modified,
              (1'700'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL + 1'234'567ULL);
}

TEST_F(ClipsLibrary, ListingNeverEntersDirectoryLinks) {
    // A link back to an ancestor would loop; one to an outside folder would
    // hand its files to the disk limit.
    write_size(dir / "clips/2026-01-05/Bajas/a.mp4", 5);
    write_size(dir / "outside/victim.mp4", 5);
    fs::create_directory_symlink(dir / "clips", dir / "clips/2026-01-05/loop");
    fs::create_directory_symlink(dir / "outside", dir / "clips/2026-01-05/Bajas/out");
    std::vector<ClipRecord> out;
    clips_scan_folder(dir / "clips", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, dir / "clips/2026-01-05/Bajas/a.mp4");

    std::vector<ClipRecord> none;
    clips_scan_folder(dir / "missing", none);
    EXPECT_TRUE(none.empty());
}

TEST_F(ClipsLibrary, LinkedClipCountsWithWhatItPointsTo) {
    write_size(dir / "store/real.mp4", 4000);
    struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "store/real.mp4").c_str(), times, 0), 0);
    write_size(dir / "store/inside/hidden.mp4", 9);
    fs::create_directories(dir / "clips/d/Manual");
    fs::create_symlink(dir / "store/real.mp4", dir / "clips/d/Manual/linked.mp4");
    fs::create_symlink(dir / "store/gone.mp4", dir / "clips/d/Manual/dangling.mp4");
    fs::create_directory_symlink(dir / "store/inside", dir / "clips/d/Manual/folder.mp4");
    std::vector<ClipRecord> out;
    clips_scan_folder(dir / "clips", out);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> found;
    for (const auto& r : out) found[r.path.filename().string()] = {r.size, r.modified};
    ASSERT_EQ(found.size(), 3u);  // the folder behind folder.mp4 is never entered
    EXPECT_EQ(found["linked.mp4"].first, 4000u);
    EXPECT_EQ(found["linked.mp4"].second, (1'700'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL);
    EXPECT_EQ(found["dangling.mp4"].first, 0u);
    EXPECT_EQ(found["folder.mp4"].first, 0u);
}

// Only the program's own half-written clips go, where its saver writes them;
// a ".part" of any other name or place is someone else's (a browser's
// download in a shared videos folder) and stays however old.
TEST_F(ClipsLibrary, ListingRemovesOnlyItsOwnHalfWrittenClipsOfAnEarlierRun) {
    const fs::path m = dir / "2026-01-05/Manual";
    const fs::path k = dir / "2026-01-05/Muertes";
    const std::vector<fs::path> own = {
        m / "CRVN_2026-01-05_21-00-00_manual.mp4.part",
        m / "CRVN_2026-01-05_21-00-00_manual_mic.m4a.part",
        k / "CRVN_2026-01-05_21-00-01_muerte-2.mp4.part",
    };
    const std::vector<fs::path> foreign = {
        dir / "Descargas/pelicula.mp4.part",
        dir / "pelicula.mp4.part",
        m / "crashed.mp4.part",
        m / "CRVN_2026-01-05_21-00-00_MANUAL.MP4.PART",
        dir / "CRVN_2026-01-05_21-00-00_manual.mp4.part",  // not where the saver writes
        dir / "Descargas/2026-01-05/Muertes/CRVN_2026-01-05_21-00-01_muerte.mp4.part",
        m / "other.part",
    };
    const fs::path saving = m / "CRVN_2026-01-05_22-00-00_manual.mp4.part";  // a save of this run
    const std::time_t hour_ago = std::time(nullptr) - 3600;
    struct timespec old[2] = {{hour_ago, 0}, {hour_ago, 0}};
    for (const auto* list : {&own, &foreign})
        for (const fs::path& p : *list) {
            write_size(p, 300);
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
        }
    write_size(saving, 300);
    write_size(m / "kept.mp4", 5);
    std::vector<ClipRecord> out;
    clips_scan_folder(dir, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, m / "kept.mp4");
    for (const fs::path& p : own) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(saving));
}

TEST_F(ClipsLibrary, DiskUseSplitsAutomaticArchivedAndManual) {
    const fs::path d = dir / "2026-01-05";
    write_size(d / "Muertes/CRVN_2026-01-05_21-03-11_muerte.mp4", 1000);
    write_size(d / "Muertes/CRVN_2026-01-05_21-03-11_muerte_mic.m4a", 200);
    write_size(d / "Bajas/CRVN_2026-01-05_21-03-11_baja.mp4", 300);
    write_file_making_folders(d / "Bajas/CRVN_2026-01-05_21-03-11_baja.json",
                              R"({"archivado": true})");
    write_size(d / "muertes/CRVN_2026-01-05_21-03-11_muerte.mp4", 50);  // lower case: manual
    write_size(d / "Manual/m.mp4", 7);
    write_file_making_folders(d / "Manual/m.json", R"({"archivado": true})");

    Json u = clips_disk_usage_json(dir, 50);
    EXPECT_EQ(
        u.dump(),
        R"({"auto":1200,"auto_n":1,"archivados":300,"archivados_n":1,"manuales":57,"manuales_n":2,"limite":53687091200})");
    EXPECT_EQ(clips_disk_usage_json(dir, 0)["limite"], 0);
    EXPECT_EQ(clips_disk_usage_json(dir, UINT64_MAX)["limite"], UINT64_MAX);
}

// A sidecar spoiled by another editor may still hold the user's archive
// flag: its clip is not one the disk limit may take, and the figures say so.
TEST_F(ClipsLibrary, DiskUseNeverCountsAClipWhoseSidecarCannotBeReadAsDeletable) {
    struct Case {
        const char* name;
        std::string sidecar;  // empty: a folder; "fifo": a named pipe
    };
    const Case cases[] = {
        // A note typed in an editor that writes Latin-1: "ñ" as the one byte 0xF1.
        {"latin1", "{\"archivado\":true,\"nota\":\"Peque\361a\"}"},
        {"coma", "{\"archivado\":true,}"},
        {"carpeta", ""},
        {"fifo", "fifo"},
    };
    for (const Case& c : cases) {
        const fs::path clips = dir / c.name / "2026-01-05";
        const fs::path kept = clips / "Bajas/CRVN_2026-01-05_21-00-00_baja.mp4";
        write_size(kept, 1000);
        const fs::path sidecar = clips_sidecar_path(kept);
        if (c.sidecar.empty()) {
            fs::create_directories(sidecar);
        } else if (c.sidecar == "fifo") {
            ASSERT_EQ(::mkfifo(sidecar.c_str(), 0644), 0);
        } else {
            test::write_file(sidecar, c.sidecar);
        }
        // Deletable: no sidecar, and one that says "not archived".
        write_size(clips / "Muertes/CRVN_2026-01-05_21-00-00_muerte.mp4", 300);
        const fs::path told_no = clips / "Muertes/CRVN_2026-01-05_21-00-01_muerte.mp4";
        write_size(told_no, 20);
        test::write_file(clips_sidecar_path(told_no), R"({"archivado": false})");

        const Json u = clips_disk_usage_json(dir / c.name, 1);
        EXPECT_EQ(u["auto"], 320) << c.name;
        EXPECT_EQ(u["auto_n"], 2) << c.name;
        EXPECT_EQ(u["archivados"], 1000) << c.name;
        EXPECT_EQ(u["archivados_n"], 1) << c.name;
    }
}

TEST(ClipsAutomaticName, OnlyTheProgramsOwnNamesInItsOwnPlaces) {
    struct Case {
        const char* relative;
        bool automatic;
    };
    const Case cases[] = {
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4", true},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_bajas-x2.mp4", true},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_bajas-x12_3.mp4", true},
        {"2026-11-20/Muertes/CRVN_2026-11-20_21-03-11_muerte.mp4", true},
        {"2026-11-20/Muertes/CRVN_2026-11-20_21-03-11_derribo_2.mp4", true},
        // Two scenes of one second, as earlier versions told them apart.
        {"2026-11-20/Muertes/CRVN_2026-11-20_21-03-11_muerte-2.mp4", true},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_bajas-x2-2.mp4", true},
        // The user's files under folders of the same names.
        {"Documentales/Muertes/Muertes anunciadas E01.mp4", false},
        {"Mejores jugadas/2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4", false},
        {"Mejores jugadas/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4", false},
        {"2026-11-20/Bajas/Mi montaje.mp4", false},
        {"2026-11-20/Bajas/sub/CRVN_2026-11-20_21-03-11_baja.mp4", false},
        {"Bajas/CRVN_2026-11-20_21-03-11_baja.mp4", false},
        // Close to the program's names, but not names it writes there.
        {"2026-11-20/Bajas/CRVN_2026-11-21_21-03-11_baja.mp4", false},
        {"2026-11-20/Muertes/CRVN_2026-11-20_21-03-11_baja.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_muerte.mp4", false},
        {"2026-11-20/Manual/CRVN_2026-11-20_21-03-11_manual.mp4", false},
        {"2026-11-20/bajas/CRVN_2026-11-20_21-03-11_baja.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja.MP4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja copia.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_1.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_02.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_bajas-x.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-3-11_baja.mp4", false},
        {"2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_.mp4", false},
        {"2026-11-20/Bajas/.mp4", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(clips_is_automatic_name(c.relative), c.automatic) << c.relative;
}

TEST_F(ClipsLibrary, DiskUseCountsOnlyTheProgramsOwnAutomaticClips) {
    const fs::path clips = dir / "Vídeos";
    const std::string own = "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4";
    write_size(clips / own, 1000);
    write_size(clips / "Documentales/Muertes/Muertes anunciadas E01.mp4", 700);
    write_size(clips / "Mejores jugadas" / own, 30);
    // A link in the program's place is not a clip the program wrote.
    write_size(dir / "elsewhere.mp4", 5);
    fs::create_directories(clips / "2026-11-20/Muertes");
    fs::create_symlink(dir / "elsewhere.mp4",
                       clips / "2026-11-20/Muertes/CRVN_2026-11-20_21-03-11_muerte.mp4");

    const Json u = clips_disk_usage_json(clips, 1);
    EXPECT_EQ(u["auto"], 1000);
    EXPECT_EQ(u["auto_n"], 1);
    EXPECT_EQ(u["manuales"], 735);
    EXPECT_EQ(u["manuales_n"], 3);
}

TEST_F(ClipsLibrary, AutomaticOnlyAsAFileInFoldersOfItsOwn) {
    const fs::path clips = dir / "clips";
    const std::string own = "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4";
    write_size(clips / own, 1);
    EXPECT_TRUE(clips_is_automatic(clips, clips / own));
    EXPECT_TRUE(clips_is_automatic(clips / "", clips / own));  // the folder set with a final "/"
    // The same names reached through a linked day or kind folder.
    write_size(dir / "elsewhere/Bajas/CRVN_2026-11-21_21-03-11_baja.mp4", 1);
    fs::create_directory_symlink(dir / "elsewhere", clips / "2026-11-21");
    EXPECT_FALSE(clips_is_automatic(clips, clips / "2026-11-21/Bajas/CRVN_2026-11-21_21-03-11_baja.mp4"));
    write_size(dir / "other/CRVN_2026-11-20_21-03-11_muerte.mp4", 1);
    fs::create_directory_symlink(dir / "other", clips / "2026-11-20/Muertes");
    EXPECT_FALSE(clips_is_automatic(clips, clips / "2026-11-20/Muertes/CRVN_2026-11-20_21-03-11_muerte.mp4"));
    // Judged from the clips folder, and only what is there.
    EXPECT_FALSE(clips_is_automatic(clips / "2026-11-20", clips / own));
    EXPECT_FALSE(clips_is_automatic(clips, clips / "2026-11-20/Bajas/CRVN_2026-11-20_21-03-12_baja.mp4"));
}

TEST_F(ClipsLibrary, AFreeClipNameTakesNoNameInUse) {
    const std::string plain = "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja.mp4";
    const std::string second = "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_2.mp4";
    EXPECT_EQ(clips_free_clip_name(dir, plain), plain);
    write_size(dir / plain, 1);
    EXPECT_EQ(clips_free_clip_name(dir, plain), second);
    // A companion left without its clip, or a clip being written, holds the name too.
    write_size(dir / "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_2.json", 1);
    write_size(dir / "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_3_mic.m4a", 1);
    write_size(dir / "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_4.analisis.json", 1);
    write_size(dir / "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_5.mp4.part", 1);
    std::uint32_t number = 0;
    const std::string free = clips_free_clip_name(dir, plain, 1, &number);
    EXPECT_EQ(free, "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_6.mp4");
    EXPECT_EQ(number, 6u);
    EXPECT_TRUE(clips_is_automatic_name(free));
    // A numbered name counts on from its plain stem; a link counts as a file.
    EXPECT_EQ(clips_free_clip_name(dir, second), free);
    fs::create_symlink(dir / "nowhere", dir / free);
    EXPECT_EQ(clips_free_clip_name(dir, plain, 3), "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_baja_7.mp4");
    EXPECT_EQ(clips_free_clip_name(dir, "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_bajas-x2.mp4", 2),
              "2026-11-20/Bajas/CRVN_2026-11-20_21-03-11_bajas-x2_2.mp4");
}

TEST_F(ClipsLibrary, CompanionPaths) {
    EXPECT_EQ(clips_mic_path("/c/d/x.mp4"), fs::path("/c/d/x_mic.m4a"));
    EXPECT_EQ(clips_mic_path("/c/d/noext"), fs::path("/c/d/noext_mic.m4a"));
    EXPECT_EQ(clips_mic_path("/c/d/a.b.mp4"), fs::path("/c/d/a.b_mic.m4a"));
    EXPECT_EQ(clips_sidecar_path("/c/d/x.mp4"), fs::path("/c/d/x.json"));
    EXPECT_EQ(clips_analysis_path("/c/d/x.mp4"), fs::path("/c/d/x.analisis.json"));
}

// A sidecar that cannot be read may hold the flag: that is not a "no".
TEST_F(ClipsLibrary, ArchiveFlagReadsOnlyBooleanTrue) {
    const fs::path clip = dir / "Bajas/x.mp4";
    write_size(clip, 1);
    const std::vector<std::pair<std::string, ArchiveFlag>> cases = {
        {R"({"archivado":true})", ArchiveFlag::yes},
        {R"({"archivado":false})", ArchiveFlag::no},
        {R"({"archivado":"true"})", ArchiveFlag::no},
        {R"({"archivado":1})", ArchiveFlag::no},
        {R"([true])", ArchiveFlag::no},
        {"{broken", ArchiveFlag::unknown},
        {"\xff{\"archivado\":true}", ArchiveFlag::unknown},
        {"  {\"archivado\" : true}\n", ArchiveFlag::yes},
    };
    for (const auto& [text, want] : cases) {
        write_file_making_folders(clips_sidecar_path(clip), text);
        EXPECT_EQ(clips_archive_flag(clip), want) << text;
    }
    fs::remove(clips_sidecar_path(clip));
    EXPECT_EQ(clips_archive_flag(clip), ArchiveFlag::no);
}

TEST_F(ClipsLibrary, SettingTheFlagKeepsEveryOtherMemberInPlace) {
    const fs::path clip = dir / "Bajas/x.mp4";
    write_size(clip, 1);
    write_file_making_folders(clips_sidecar_path(clip),
              "{\"clip\":\"x.mp4\",\"archivado\":\"true\",\"duracion\":14.0,\"eventos\":[\n  "
              "{\"segundo\":3.5,\"tipo\":\"baja\"}\n]}\n");
    ASSERT_EQ(clips_set_archived(clip, true), std::nullopt);
    EXPECT_EQ(read_file(clips_sidecar_path(clip)),
              "{\n  \"clip\": \"x.mp4\",\n  \"archivado\": true,\n  \"duracion\": 14.0,\n  "
              "\"eventos\": [\n"
              "    {\n      \"segundo\": 3.5,\n      \"tipo\": \"baja\"\n    }\n  ]\n}");
    EXPECT_EQ(clips_archive_flag(clip), ArchiveFlag::yes);
    ASSERT_EQ(clips_set_archived(clip, false), std::nullopt);
    EXPECT_EQ(clips_archive_flag(clip), ArchiveFlag::no);
}

TEST_F(ClipsLibrary, SettingTheFlagWithoutSidecarCreatesOne) {
    const fs::path clip = dir / "Manual/CRVN_ñ.mp4";
    write_size(clip, 1);
    ASSERT_EQ(clips_set_archived(clip, true), std::nullopt);
    EXPECT_EQ(read_file(clips_sidecar_path(clip)),
              "{\n  \"clip\": \"CRVN_ñ.mp4\",\n  \"eventos\": [],\n  \"archivado\": true\n}");
    write_file_making_folders(clips_sidecar_path(clip), "null");
    ASSERT_EQ(clips_set_archived(clip, false), std::nullopt);
    EXPECT_EQ(read_file(clips_sidecar_path(clip)), "{\n  \"archivado\": false\n}");
}

TEST_F(ClipsLibrary, SettingTheFlagRefusesWhatItCannotKeep) {
    const fs::path clip = dir / "Bajas/x.mp4";
    EXPECT_EQ(clips_set_archived(clip, true), "el clip ya no existe");

    write_size(clip, 1);
    // A half-written sidecar still holds the events: it is not replaced.
    const std::string broken = "{\"clip\":\"x.mp4\",\"duracion\":60.0,\"eventos\":[\n  {\"tipo\"";
    write_file_making_folders(clips_sidecar_path(clip), broken);
    auto err = clips_set_archived(clip, true);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("no se pudo guardar (", 0), 0u) << *err;
    EXPECT_EQ(read_file(clips_sidecar_path(clip)), broken);

    write_file_making_folders(clips_sidecar_path(clip), "[1,2]");
    EXPECT_TRUE(clips_set_archived(clip, true).has_value());
    EXPECT_EQ(read_file(clips_sidecar_path(clip)), "[1,2]");

    // Nesting deeper than the limit is refused rather than parsed.
    write_file_making_folders(clips_sidecar_path(clip), std::string(300, '[') + std::string(300, ']'));
    EXPECT_FALSE(json_read_object(clips_sidecar_path(clip)).value.has_value());
}

TEST_F(ClipsLibrary, DeletionRemovesCompanionsAndCountsAMissingClipAsDeleted) {
    const fs::path clip = dir / "Bajas/x.mp4";
    for (const fs::path& p :
         {clip, clips_sidecar_path(clip), clips_analysis_path(clip), clips_mic_path(clip)})
        write_size(p, 3);
    write_size(dir / "Bajas/y.mp4", 3);
    ASSERT_EQ(clips_delete_files(clip), std::nullopt);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "Bajas"), fs::directory_iterator{}), 1);

    // Already gone: still success, and the leftovers go too.
    write_size(clips_sidecar_path(clip), 3);
    write_size(clips_mic_path(clip), 3);
    ASSERT_EQ(clips_delete_files(clip), std::nullopt);
    EXPECT_FALSE(fs::exists(clips_sidecar_path(clip)));
    EXPECT_FALSE(fs::exists(clips_mic_path(clip)));
}

TEST_F(ClipsLibrary, DeletionRetriesTwelveTimesThenKeepsTheCompanions) {
    const fs::path clip = dir / "Bajas/x.mp4";
    write_size(clip, 3);
    write_size(clips_sidecar_path(clip), 3);
    std::atomic<int> attempts{0};
    std::atomic<int> sleeps_ms{0};
    clips_set_file_ops_for_tests(
        {[&](const fs::path& p) {
             if (p == clip) {
                 ++attempts;
                 return EBUSY;
             }
             return ::unlink(p.c_str()) == 0 ? 0 : errno;
         },
         [&](std::chrono::milliseconds ms) { sleeps_ms += static_cast<int>(ms.count()); }});
    auto err = clips_delete_files(clip);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "no se pudo borrar el video (Dispositivo o recurso ocupado); ciérralo si está abierto");
    EXPECT_EQ(attempts, 12);
    EXPECT_EQ(sleeps_ms, 2400);
    EXPECT_TRUE(fs::exists(clips_sidecar_path(clip)));

    // A file held for a while is deleted once it is let go.
    attempts = 0;
    clips_set_file_ops_for_tests({[&](const fs::path& p) {
                                      if (++attempts < 4) return EBUSY;
                                      return ::unlink(p.c_str()) == 0 ? 0 : errno;
                                  },
                                  [](std::chrono::milliseconds) {}});
    EXPECT_EQ(clips_remove_retry(clip), std::nullopt);
    EXPECT_EQ(attempts, 4);
    EXPECT_FALSE(fs::exists(clip));
}

// The lines' texts, "<far offset length>" for one too long to hold.
std::vector<std::string> texts_of(const HistoryRead& r) {
    std::vector<std::string> out;
    for (const HistoryLine& line : r.lines)
        out.push_back(line.far ? "<far " + std::to_string(line.far->offset) + " " +
                                     std::to_string(line.far->length) + ">"
                               : line.text);
    return out;
}

std::vector<HistoryLine> held(const std::vector<std::string>& texts) {
    std::vector<HistoryLine> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i].text = texts[i];
    return out;
}

TEST_F(ClipsLibrary, JsonLinesReadSplitsKeepsEveryLineAndRefusesWhatItCannotRead) {
    const fs::path f = dir / "estadisticas.jsonl";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"a\r\nb\n", {"a\r", "b"}},  // the "\r" is the line's own: a rewrite keeps it
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"", {}},
        {"\n", {""}},
        {"a\r\r\n", {"a\r\r"}},
        {" x \n", {" x "}},
    };
    for (const auto& [text, want] : cases) {
        write_file_making_folders(f, text);
        HistoryRead r = history_read_jsonl(f);
        EXPECT_FALSE(r.error.has_value());
        EXPECT_EQ(texts_of(r), want) << text;
    }
    HistoryRead missing = history_read_jsonl(dir / "none.jsonl");
    EXPECT_FALSE(missing.error.has_value());
    EXPECT_TRUE(missing.lines.empty());

    // A bad byte or an endless line is its line's own affair: every line
    // comes back as its bytes, or when too long to hold as where they lie
    // (its "\r" included), so that a rewrite keeps it as it was.
    const std::string huge(3 * 65536 + 17, 'h');
    write_file_making_folders(f, "{\"a\":1}\n\xff\xfe junk\r\n" + huge + "\r\n{\"b\":\"\xe9\"}");
    HistoryRead bad = history_read_jsonl(f);
    EXPECT_FALSE(bad.error.has_value());
    EXPECT_EQ(texts_of(bad),
              (std::vector<std::string>{"{\"a\":1}", "\xff\xfe junk\r",
                                        "<far 17 " + std::to_string(huge.size() + 1) + ">",
                                        "{\"b\":\"\xe9\"}"}));
    // A file that cannot be read is an error, never "no history": a rewrite
    // from nothing would erase it.
    HistoryRead dir_read = history_read_jsonl(dir);
    EXPECT_TRUE(dir_read.error.has_value());
}

// A line far longer than any the engine writes is not held while the
// history is read for a rewrite: a 300 MB line must not cost 300 MB.
TEST_F(ClipsLibrary, JsonLinesReadDoesNotHoldAnOverLongLine) {
    const fs::path f = dir / "estadisticas.jsonl";
    constexpr std::uint64_t kGap = 300u << 20;
    const std::string first = "{\"tipo\":\"baja\",\"enemigo\":\"Ana\"}";
    ASSERT_TRUE(test::write_with_hole(f, first + "\n{", kGap, "}\r\n{\"b\":2}\n"));
    const auto growth = test::child_peak_growth_kib([&] {
        const HistoryRead r = history_read_jsonl(f);
        return !r.error && r.lines.size() == 3 && r.lines[0].text == first && r.lines[1].far &&
               r.lines[1].far->offset == first.size() + 1 && r.lines[1].far->length == kGap + 3 &&
               r.lines[1].far->braced && r.lines[2].text == "{\"b\":2}";
    });
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, 64 * 1024) << "KiB";
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ClipsLibrary, JsonLinesRewriteIsAtomic) {
    const fs::path f = dir / "estadisticas.jsonl";
    write_file_making_folders(f, "old\n");
    ASSERT_EQ(jsonl_write_atomic(f, held({"{\"a\":1}", "{\"b\":2}"})), std::nullopt);
    EXPECT_EQ(read_file(f), "{\"a\":1}\n{\"b\":2}\n");
    ASSERT_EQ(jsonl_write_atomic(f, {}), std::nullopt);
    EXPECT_EQ(fs::file_size(f), 0u);
    ASSERT_EQ(jsonl_write_atomic(f, held({""})), std::nullopt);
    EXPECT_EQ(fs::file_size(f), 0u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"estadisticas.jsonl"});

    // A target that cannot be replaced (a non-empty folder): the temporary
    // file nothing would ever read is not left behind.
    const fs::path blocked = dir / "blocked.jsonl";
    write_file_making_folders(blocked / "inside", "x");
    auto err = jsonl_write_atomic(blocked, held({"x"}));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("no se pudo reemplazar (", 0), 0u) << *err;
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"blocked.jsonl", "estadisticas.jsonl"}));
    EXPECT_EQ(read_file(blocked / "inside"), "x");

    auto werr = jsonl_write_atomic(dir / "missing/folder/h.jsonl", held({"x"}));
    ASSERT_TRUE(werr.has_value());
    EXPECT_EQ(werr->rfind("no se pudo escribir (", 0), 0u) << *werr;
}

// A line too long to hold is copied back from the file it was read from,
// byte for byte, its "\r" included, also through a link to the history. When
// the file no longer holds the line's bytes (cut short behind the lock), the
// rewrite fails and changes nothing.
TEST_F(ClipsLibrary, JsonLinesRewriteCopiesFarLinesFromTheFile) {
    const fs::path real = dir / "sincronizada" / "estadisticas.jsonl";
    const fs::path f = dir / "estadisticas.jsonl";
    std::string letters(3 * 65536 + 5, 'a');
    for (std::size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<char>('a' + i % 26);
    const std::string huge = "{\"x\":\"" + letters + "\"}";
    write_file_making_folders(real, "{\"a\":1}\r\n" + huge + "\r\n{\"b\":2}\n" + huge + "\n");
    fs::create_symlink(real, f);
    HistoryRead r = history_read_jsonl(f);
    ASSERT_EQ(r.lines.size(), 4u);
    ASSERT_TRUE(r.lines[1].far && r.lines[3].far);
    r.lines.erase(r.lines.begin() + 2);
    r.lines[0].text = "{\"a\":2}";
    ASSERT_EQ(jsonl_write_atomic(f, r.lines), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(f));
    EXPECT_EQ(read_file(real), "{\"a\":2}\n" + huge + "\r\n" + huge + "\n");

    r = history_read_jsonl(f);
    ASSERT_EQ(r.lines.size(), 3u);
    fs::resize_file(real, fs::file_size(real) - 10);
    const std::string cut = read_file(real);
    const auto err = jsonl_write_atomic(f, r.lines);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(
        *err,
        "no se pudo escribir (el historial cambió mientras se guardaba; vuelve a intentarlo)");
    EXPECT_EQ(read_file(real), cut);
    EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"estadisticas.jsonl"});
}

TEST_F(ClipsLibrary, ClearingTheClipField) {
    Json a = Json::parse(R"({"tipo":"baja","clip":"x.mp4","arma":"M4"})");
    events_clear_clip_field(a);
    EXPECT_EQ(a.dump(), R"({"tipo":"baja","clip":null,"arma":"M4"})");
    Json b = Json::parse(R"({"tipo":"baja"})");
    events_clear_clip_field(b);
    EXPECT_EQ(b.dump(), R"({"tipo":"baja","clip":null})");
    Json c = Json::parse("[1]");
    events_clear_clip_field(c);
    EXPECT_EQ(c.dump(), "[1]");
}

}  // namespace
}  // namespace corvane
