#include "updater/apply_update.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/cut_switch.h"
#include "../support/forked_copy.h"
#include "../support/temp_dir.h"
#include "install_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::ApplyUpdateArgs;
using corvane::InstallHooks;
using corvane::test::errc;
using corvane::test::Fixture;
using corvane::test::log_messages;
using corvane::test::put;
using corvane::test::read_file;
using corvane::test::Recorder;
using corvane::test::snapshot;
using corvane::test::TempDir;
using corvane::test::write_file;

TEST(ApplyUpdate, SwapKeepsTheUsersDataToolsAndNotes) {
    Fixture f;
    const auto data_before = snapshot(f.install / "data");
    Recorder r;
    const auto result = corvane::apply_update_run(f.args(), r.hooks());

    EXPECT_EQ(
        result.dump(),
        R"({"ok":true,"version":"1.2.3","from":"0.10.45","time":1767225600.1234567,"files":6,"clean":true})");
    EXPECT_EQ(read_file(f.update / "resultado.json"), result.dump());

    EXPECT_EQ(read_file(f.install / "corvane"), "programa nuevo");
    EXPECT_EQ(read_file(f.install / "lib" / "nuevo.so"), "lib nueva");
    EXPECT_FALSE(fs::exists(f.install / "lib" / "viejo.so"));
    EXPECT_EQ(read_file(f.install / "manual" / "ayuda.html"), "ayuda nueva");
    // Not the program's as far as anything shows: it stays.
    EXPECT_EQ(read_file(f.install / "solo_en_la_vieja.txt"), "se va");
    // The user's things stay, and the package's copies of them go nowhere.
    EXPECT_EQ(read_file(f.install / "notas_personales.txt"), "mis notas");
    EXPECT_FALSE(fs::exists(f.install / "Notas_Personales.txt"));
    EXPECT_EQ(read_file(f.install / "Data" / "otra.txt"), "mayúsculas");
    EXPECT_EQ(read_file(f.install / "TOOLS" / "herramienta"), "h");
    EXPECT_FALSE(fs::exists(f.install / "tools"));
    EXPECT_FALSE(fs::exists(f.install / "data" / "evil.txt"));
    auto data_after = snapshot(f.install / "data");
    EXPECT_EQ(data_after, data_before);
    // Nothing of the swap is left behind.
    EXPECT_FALSE(fs::exists(f.nuevo));
    EXPECT_FALSE(fs::exists(f.update / "respaldo"));

    ASSERT_EQ(r.spawns.size(), 1u);
    EXPECT_EQ(r.spawns[0].exe, f.install / "corvane");
    EXPECT_EQ(r.spawns[0].args, (std::vector<std::string>{"--no-elevate"}));
    EXPECT_EQ(r.spawns[0].cwd, f.install);

    EXPECT_EQ(log_messages(f.update),
              (std::vector<std::string>{
                  "Instalando v1.2.3 sobre v0.10.45 en " + f.install.string(),
                  "Se dejó en su sitio, por no ser de Corvane: solo_en_la_vieja.txt",
                  "Listo: instalación limpia, 6 archivo(s); se quitaron 3 elemento(s) de la "
                  "versión anterior.",
              }));
}

// Clips the settings keep inside the program folder are the user's data too:
// an update carries them over, wherever in the folder they are.
TEST(ApplyUpdate, ClipsInsideTheProgramFolderSurvive) {
    struct Case {
        std::string setting;  // "carpeta_clips", "{}" standing for the program folder
        std::string clip;     // a clip below the program folder
    };
    for (const Case& c :
         std::vector<Case>{{"Clips", "Clips/2026-12-11/Bajas/a.mp4"},
                           {"./Clips/../Clips/", "Clips/estadisticas.jsonl"},
                           {"{}/Videos/Corvane", "Videos/Corvane/2026-12-11/Manual/b.mp4"},
                           {"{}", "2026-12-11/Muertes/c.mp4"},
                           {"{}", "estadisticas.jsonl"}}) {
        Fixture f;
        std::string setting = c.setting;
        if (auto at = setting.find("{}"); at != std::string::npos)
            setting.replace(at, 2, f.install.string());
        put(f.install / "data" / "corvane.ini", "[general]\ncarpeta_clips = " + setting + "\n");
        put(f.install / c.clip, "clip del usuario");
        Recorder r;
        const auto result = corvane::apply_update_run(f.args(), r.hooks());
        EXPECT_TRUE(result.value("ok", false)) << c.setting << " " << result.dump();
        EXPECT_EQ(read_file(f.install / c.clip), "clip del usuario") << c.setting;
        EXPECT_EQ(read_file(f.install / "corvane"), "programa nuevo") << c.setting;
        EXPECT_EQ(read_file(f.install / "lib" / "nuevo.so"), "lib nueva") << c.setting;
        EXPECT_FALSE(fs::exists(f.install / "lib" / "viejo.so")) << c.setting;
    }

    // Clips kept there before the setting sent them elsewhere are still the user's.
    Fixture f;
    put(f.install / "data" / "corvane.ini",
        "[general]\ncarpeta_clips = " + (f.dir.path() / "Clips").string() + "\n");
    put(f.install / "Clips" / "x.mp4", "clip de antes");
    Recorder r;
    EXPECT_TRUE(corvane::apply_update_run(f.args(), r.hooks()).value("ok", false));
    EXPECT_EQ(read_file(f.install / "Clips" / "x.mp4"), "clip de antes");
}

TEST(ApplyUpdate, FailureAtTheThirdPlacedEntryRestoresTheOldVersion) {
    Fixture f;
    const auto before = snapshot(f.install);
    Recorder r;
    int placed = 0;
    r.fail = [&](const fs::path& from, const fs::path&) -> std::error_code {
        if (from.parent_path() == f.nuevo && ++placed == 3) return errc(std::errc::io_error);
        return {};
    };
    const auto result = corvane::apply_update_run(f.args(), r.hooks());

    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(result["error"],
              "no se pudo poner corvane de la versión nueva en su sitio: Error de entrada/salida");
    EXPECT_FALSE(result.contains("files"));
    EXPECT_EQ(snapshot(f.install), before);
    // The backup stays for the user: here, emptied by the restore.
    EXPECT_TRUE(fs::is_directory(f.update / "respaldo"));
    EXPECT_FALSE(fs::exists(f.nuevo));
    // The old program is opened again.
    ASSERT_EQ(r.spawns.size(), 1u);
    EXPECT_EQ(r.spawns[0].exe, f.install / "corvane");
    const auto log = log_messages(f.update);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "ERROR: " + result["error"].get<std::string>() +
                          ". Restaurando la versión anterior…");
    EXPECT_EQ(read_file(f.update / "resultado.json"), result.dump());
}

TEST(ApplyUpdate, RollbackGoesOnPastEntriesItCannotRestore) {
    Fixture f;
    Recorder r;
    r.fail = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        if (from.parent_path() == f.nuevo && from.filename() == "manual")
            return errc(std::errc::io_error);
        // The way back of "lib" is refused; the others are restored.
        if (to == f.install / "lib" && from.parent_path() == f.update / "respaldo")
            return errc(std::errc::invalid_argument);
        return {};
    };
    corvane::apply_update_run(f.args(), r.hooks());
    EXPECT_EQ(read_file(f.install / "corvane"), "programa viejo");
    EXPECT_EQ(read_file(f.install / "manual" / "ayuda.html"), "ayuda vieja");
    EXPECT_FALSE(fs::exists(f.install / "lib"));
    EXPECT_EQ(read_file(f.update / "respaldo" / "lib" / "viejo.so"), "lib vieja");
    const auto log = log_messages(f.update);
    EXPECT_EQ(log.back(), "  no se pudo restaurar lib: Argumento no válido");
}

TEST(ApplyUpdate, RenameRetriesOnlyRefusedAccess) {
    struct Case {
        const char* what;
        std::vector<std::errc> failures;  // the first attempts fail with these
        bool moved;
        size_t sleeps;
    };
    const Case cases[] = {
        {"denied three times", {3, std::errc::permission_denied}, true, 3},
        {"not permitted twice", {2, std::errc::operation_not_permitted}, true, 2},
        {"denied ten times", {10, std::errc::permission_denied}, false, 9},
        {"another error", {std::errc::cross_device_link}, false, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        put(dir.path() / "a", "x");
        Recorder r;
        size_t calls = 0;
        r.fail = [&](const fs::path&, const fs::path&) -> std::error_code {
            return calls < c.failures.size() ? errc(c.failures[calls++]) : std::error_code();
        };
        const auto ec =
            corvane::fs_rename_retry(dir.path() / "a", dir.path() / "b" / "c" / "a", r.hooks());
        EXPECT_EQ(!ec, c.moved) << c.what;
        EXPECT_EQ(fs::exists(dir.path() / "b" / "c" / "a"), c.moved) << c.what;
        EXPECT_EQ(r.sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, 1000ms)) << c.what;
        if (!c.moved) {
            EXPECT_EQ(ec, errc(c.failures.back())) << c.what;
        }
    }
    // A parent that cannot be made ends it at once, before any rename.
    TempDir dir;
    put(dir.path() / "a", "x");
    put(dir.path() / "archivo", "y");
    Recorder r;
    EXPECT_TRUE(
        corvane::fs_rename_retry(dir.path() / "a", dir.path() / "archivo" / "a", r.hooks()));
    EXPECT_TRUE(r.renames.empty());
}

TEST(ApplyUpdate, FileLockedTooLongRollsBackTheWholeSwap) {
    Fixture f;
    const auto before = snapshot(f.install);
    Recorder r;
    r.fail = [&](const fs::path& from, const fs::path&) -> std::error_code {
        if (from == f.install / "manual") return errc(std::errc::permission_denied);
        return {};
    };
    const auto result = corvane::apply_update_run(f.args(), r.hooks());
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(snapshot(f.install), before);
    EXPECT_EQ(r.sleeps.size(), 9u);
    // The new version was not used up: only the copy the download made is removed.
    EXPECT_FALSE(fs::exists(f.nuevo));
}

TEST(ApplyUpdate, WaitAndRelaunchFollowTheArguments) {
    struct Case {
        std::uint32_t pid;
        bool quiet, no_relaunch;
        std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> waits;
        std::vector<std::chrono::milliseconds> sleeps;
        std::vector<std::vector<std::string>> spawned;
    };
    const Case cases[] = {
        {0, false, false, {}, {}, {{"--no-elevate"}}},
        {4321, false, false, {{4321, 60000ms}}, {1500ms}, {{"--no-elevate"}}},
        {7, true, false, {{7, 60000ms}}, {1500ms}, {{"--no-elevate", "--no-window"}}},
        {0, true, true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        Recorder r;
        auto a = f.args();
        a.pid = c.pid;
        a.quiet = c.quiet;
        a.no_relaunch = c.no_relaunch;
        corvane::apply_update_run(a, r.hooks());
        EXPECT_EQ(r.waits, c.waits) << c.pid;
        EXPECT_EQ(r.sleeps, c.sleeps) << c.pid;
        std::vector<std::vector<std::string>> spawned;
        for (const auto& s : r.spawns) spawned.push_back(s.args);
        EXPECT_EQ(spawned, c.spawned) << c.pid;
    }
}

TEST(ApplyUpdate, TheNewProgramIsLeftRunnable) {
    Fixture f;
    fs::permissions(f.nuevo / "corvane", fs::perms(0644));
    fs::permissions(f.nuevo / "lib" / "nuevo.so", fs::perms(0644));
    Recorder r;
    EXPECT_TRUE(corvane::apply_update_run(f.args(), r.hooks())["ok"].get<bool>());
    EXPECT_EQ(fs::status(f.install / "corvane").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(f.install / "lib" / "nuevo.so").permissions(), fs::perms(0644));
}

// A new version without the program would leave a folder nothing can start.
TEST(ApplyUpdate, ANewVersionWithoutTheProgramIsRefused) {
    Fixture f;
    fs::remove(f.nuevo / "corvane");
    const auto before = snapshot(f.install);
    Recorder r;
    r.now = std::chrono::system_clock::time_point(-5s);
    auto a = f.args();
    a.version.clear();
    const auto result = corvane::apply_update_run(a, r.hooks());
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(result["error"], "la versión nueva no trae corvane");
    EXPECT_EQ(result["version"], "");
    EXPECT_EQ(result["time"], 0.0);
    EXPECT_EQ(snapshot(f.install), before);
    ASSERT_EQ(r.spawns.size(), 1u);
    EXPECT_EQ(read_file(f.install / "corvane"), "programa viejo");
}

TEST(ApplyUpdate, AFolderThatIsNotAnInstallationIsLeftAlone) {
    TempDir dir;
    put(dir.path() / "documentos" / "tesis.odt", "años de trabajo");
    put(dir.path() / "documentos" / "data" / "actualizacion" / "nuevo" / "corvane", "x");
    const auto before = snapshot(dir.path() / "documentos");
    Recorder r;
    ApplyUpdateArgs a;
    a.package = dir.path() / "documentos" / "data" / "actualizacion" / "nuevo";
    a.install_folder = dir.path() / "documentos";
    a.pid = 55;
    const auto result = corvane::apply_update_run(a, r.hooks());
    EXPECT_FALSE(result["ok"].get<bool>());
    EXPECT_EQ(result["error"], "la carpeta " + (dir.path() / "documentos").string() +
                                   " no tiene una instalación de Corvane");
    EXPECT_EQ(snapshot(dir.path() / "documentos"), before);
    EXPECT_TRUE(fs::exists(a.package));
    EXPECT_FALSE(
        fs::exists(dir.path() / "documentos" / "data" / "actualizacion" / "actualizacion.log"));
    EXPECT_TRUE(r.renames.empty());
    EXPECT_TRUE(r.waits.empty());
    EXPECT_TRUE(r.spawns.empty());

    // An empty folder argument is no folder, even where the working folder
    // holds a program file.
    const fs::path cwd = fs::current_path();
    put(dir.path() / "corvane", "x");
    fs::current_path(dir.path());
    a.install_folder.clear();
    const auto empty = corvane::apply_update_run(a, r.hooks());
    fs::current_path(cwd);
    EXPECT_FALSE(empty["ok"].get<bool>());
    EXPECT_FALSE(fs::exists(dir.path() / "data"));
    EXPECT_TRUE(r.spawns.empty());
}

TEST(ApplyUpdate, PackagesOutsideTheUpdateFolderAndBadVersionsAreRefused) {
    struct Case {
        const char* what;
        std::function<fs::path(const Fixture&)> package;
        std::string version;
        std::string error;  // start of the error text
    };
    const Case cases[] = {
        {"a folder elsewhere", [](const Fixture& f) { return f.dir.path() / "fuera"; }, "1.2.3",
         "el paquete no está en la carpeta de actualización: "},
        {"climbing out with ..",
         [](const Fixture& f) { return f.update / ".." / ".." / ".." / "fuera"; }, "1.2.3",
         "el paquete no está en la carpeta de actualización: "},
        {"the update folder itself", [](const Fixture& f) { return f.update; }, "1.2.3",
         "el paquete no está en la carpeta de actualización: "},
        {"the install folder", [](const Fixture& f) { return f.install; }, "1.2.3",
         "el paquete no está en la carpeta de actualización: "},
        {"a link to a folder elsewhere", [](const Fixture& f) { return f.update / "enlace"; },
         "1.2.3", "no existe la carpeta de la versión nueva: "},
        {"a missing folder", [](const Fixture& f) { return f.update / "no_existe"; }, "1.2.3",
         "no existe la carpeta de la versión nueva: "},
        {"another folder in the update folder",
         [](const Fixture& f) {
             put(f.update / "otra" / "corvane", "programa de otra");
             return f.update / "otra";
         },
         "1.2.3", "el paquete no está en la carpeta de actualización: "},
        {"a version with a line break", [](const Fixture& f) { return f.nuevo; }, "1.2.3\nfalso",
         "la versión no es válida"},
        {"a version with a slash", [](const Fixture& f) { return f.nuevo; }, "../1",
         "la versión no es válida"},
    };
    for (const auto& c : cases) {
        Fixture f;
        put(f.dir.path() / "fuera" / "corvane", "de otro");
        put(f.dir.path() / "fuera" / "importante.txt", "no se borra");
        fs::create_directory_symlink(f.dir.path() / "fuera", f.update / "enlace");
        const auto before = snapshot(f.install);
        const auto outside = snapshot(f.dir.path() / "fuera");
        Recorder r;
        auto a = f.args();
        a.package = c.package(f);
        a.version = c.version;
        const auto result = corvane::apply_update_run(a, r.hooks());
        EXPECT_FALSE(result["ok"].get<bool>()) << c.what;
        EXPECT_EQ(result["error"].get<std::string>().rfind(c.error, 0), 0u)
            << c.what << ": " << result["error"];
        EXPECT_EQ(snapshot(f.install), before) << c.what;
        EXPECT_EQ(snapshot(f.dir.path() / "fuera"), outside) << c.what;
        EXPECT_TRUE(fs::is_symlink(f.update / "enlace")) << c.what;
        EXPECT_EQ(r.spawns.size(), 1u) << c.what;  // the old version is opened again
        if (c.version != "1.2.3") {
            // A bad version reaches neither the log nor the result.
            EXPECT_EQ(result["version"], "") << c.what;
            EXPECT_EQ(read_file(f.update / "actualizacion.log").find("falso"), std::string::npos);
        }
    }
}

TEST(ApplyUpdate, VersionTextCharacters) {
    for (const char* ok : {"", "1.2.3", "2.0.0-beta_1+build.5", "V10"}) {
        EXPECT_TRUE(corvane::install_version_text_valid(ok)) << ok;
    }
    for (const char* bad : {"1 2", "1/2", "1\\2", "1;2", "1\r", "v1.0\xc3\xa9", "$(x)"}) {
        EXPECT_FALSE(corvane::install_version_text_valid(bad)) << bad;
    }
}

TEST(InstallFiles, ListingIsByteOrderedAndCountingFollowsNoLinks) {
    TempDir dir;
    const auto root = dir.path() / "r";
    for (const char* name : {"b", "B", "a", "\xc3\xa9", "\xff", "_"}) put(root / name, "x");
    EXPECT_EQ(corvane::fs_list_dir_sorted(root).names,
              (std::vector<std::string>{"B", "_", "a", "b", "\xc3\xa9", "\xff"}));
    EXPECT_TRUE(corvane::fs_list_dir_sorted(root / "nada").error);

    put(root / "sub" / "deep" / "f", "x");
    fs::create_directory(root / "vacia");
    fs::create_directory_symlink(root / "sub", root / "enlace");  // one entry, not its content
    EXPECT_EQ(corvane::fs_count_files(root), 6u + 1u + 1u);
    EXPECT_EQ(corvane::fs_count_files(root / "nada"), 0u);
}

TEST(InstallFiles, LogLinesAreAppendedWithDashedTime) {
    TempDir dir;
    const auto log = dir.path() / "actualizacion.log";
    corvane::install_log_append(log, "uno");
    corvane::install_log_append(log, "dos ñ");
    // A file name holding a line break or an escape sequence stays on its line.
    corvane::install_log_append(log, "  no se pudo quitar a\n[ERROR] b\x1b[2J: x");
    const std::string text = read_file(log);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2} uno\n)"
                         R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2} dos ñ\n)"
                         R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}   no se pudo quitar )"
                         R"(a\\x0a\[ERROR\] b\\x1b\[2J: x\n)")))
        << text;
    // A log that cannot be opened is no failure.
    corvane::install_log_append(dir.path() / "no" / "existe.log", "x");
    // Nor is one that is a link, which is never written through.
    write_file(dir.path() / "notas.txt", "mías");
    fs::create_symlink(dir.path() / "notas.txt", dir.path() / "enlace.log");
    corvane::install_log_append(dir.path() / "enlace.log", "x");
    EXPECT_EQ(read_file(dir.path() / "notas.txt"), "mías");
}

namespace {

// What a user keeps beside the program: other programs, notes, and clips
// left there before the clips setting was changed.
const std::map<std::string, std::string> kUsersOwn = {
    {"Notas.txt", "file:apuntes"},
    {"yt-dlp", "file:otro programa"},
    {"mi-respaldo.sh", "file:#!/bin/sh"},
    {"Clips viejos/2025-01-01/Bajas/a.mp4", "file:clip viejo"},
};

void put_users_own(const fs::path& install) {
    for (const auto& [rel, what] : kUsersOwn) put(install / rel, what.substr(5));
}

void expect_users_own(const fs::path& install, const std::string& when) {
    for (const auto& [rel, what] : kUsersOwn) {
        EXPECT_EQ(read_file(install / rel), what.substr(5)) << rel << " " << when;
    }
}

}  // namespace

TEST(ApplyUpdate, WhatIsNotTheProgramsStaysWhereItIs) {
    Fixture f;
    put_users_own(f.install);
    Recorder r;
    const auto result = corvane::apply_update_run(f.args(), r.hooks());
    EXPECT_TRUE(result.value("ok", false)) << result.dump();
    expect_users_own(f.install, "after the update");
    EXPECT_EQ(read_file(f.install / "corvane"), "programa nuevo");
    EXPECT_FALSE(fs::exists(f.update / "respaldo"));
}

// A clips folder that is a link inside the program folder (to a second disk)
// is judged by where the link itself is, not where it leads.
TEST(ApplyUpdate, AClipsFolderLinkStaysALinkWithItsTargetUntouched) {
    Fixture f;
    put(f.dir.path() / "disco2" / "clips" / "2026-12-11" / "Bajas" / "a.mp4", "clip en otro disco");
    fs::create_directory_symlink(f.dir.path() / "disco2" / "clips", f.install / "Clips");
    put(f.install / "data" / "corvane.ini", "[general]\ncarpeta_clips = Clips\n");
    // Even a new version bringing an entry of that name does not replace it.
    put(f.nuevo / "Clips" / "leeme.txt", "del paquete");
    const auto target_before = snapshot(f.dir.path() / "disco2");
    Recorder r;
    EXPECT_TRUE(corvane::apply_update_run(f.args(), r.hooks()).value("ok", false));
    ASSERT_TRUE(fs::is_symlink(f.install / "Clips"));
    EXPECT_EQ(fs::read_symlink(f.install / "Clips"), f.dir.path() / "disco2" / "clips");
    EXPECT_EQ(snapshot(f.dir.path() / "disco2"), target_before);
}

// The install step is killed after a number of renames, or while it waits to
// retry a refused one: at every point the folder still has a program and all
// the user's things. The next start finishes the swap when the new program
// was already in place and undoes it otherwise; a later install then runs as
// usual.
TEST(ApplyUpdate, AnInstallKilledInTheMiddleIsFinishedOrUndoneAtTheNextStart) {
    for (int kill_at = 0; kill_at <= 8; ++kill_at) {
        const bool while_retrying = kill_at == 0;
        const std::string when = while_retrying ? std::string("killed while retrying")
                                                : "killed after rename " + std::to_string(kill_at);
        Fixture f;
        put_users_own(f.install);
        const auto before = snapshot(f.install);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Recorder r;
            int renames = 0;
            auto hooks = r.hooks();
            const auto real_rename = hooks.rename;
            hooks.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
                if (while_retrying && from.filename() == "manual")
                    return std::make_error_code(std::errc::permission_denied);
                const auto ec = real_rename(from, to);
                if (!while_retrying && ++renames == kill_at) ::kill(::getpid(), SIGKILL);
                return ec;
            };
            hooks.sleep = [&](std::chrono::milliseconds) {
                if (while_retrying) ::kill(::getpid(), SIGKILL);
            };
            corvane::apply_update_run(f.args(), hooks);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFSIGNALED(status)) continue;  // the whole swap took fewer renames
        EXPECT_TRUE(fs::is_regular_file(f.install / "corvane")) << when;
        expect_users_own(f.install, when);
        EXPECT_TRUE(fs::exists(f.update / "instalacion_en_curso.txt")) << when;

        // The next start of whichever program is in the folder.
        Recorder next;
        EXPECT_TRUE(corvane::apply_update_recover(f.install, next.hooks())) << when;
        const bool finished = read_file(f.install / "corvane") == "programa nuevo";
        EXPECT_EQ(finished, kill_at == 5) << when;  // the program's rename is the last one
        if (finished) {
            EXPECT_EQ(read_file(f.install / "lib" / "nuevo.so"), "lib nueva") << when;
            EXPECT_FALSE(fs::exists(f.install / "lib" / "viejo.so")) << when;
            EXPECT_EQ(read_file(f.install / "manual" / "ayuda.html"), "ayuda nueva") << when;
            EXPECT_FALSE(fs::exists(f.update / "respaldo")) << when;
        } else {
            EXPECT_EQ(snapshot(f.install), before) << when;
            EXPECT_TRUE(fs::is_empty(f.update / "respaldo")) << when;
        }
        expect_users_own(f.install, when + ", at the next start");
        EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt")) << when;
        EXPECT_FALSE(fs::exists(f.nuevo)) << when;
        EXPECT_EQ(
            nlohmann::json::parse(read_file(f.update / "resultado.json")).value("ok", !finished),
            finished)
            << when;
        EXPECT_TRUE(next.spawns.empty()) << when;
        EXPECT_FALSE(corvane::apply_update_recover(f.install, next.hooks())) << when;

        // A later install, with a fresh copy of the new version.
        put(f.nuevo / "corvane", "programa nuevo");
        put(f.nuevo / "lib" / "nuevo.so", "lib nueva");
        put(f.nuevo / "manual" / "ayuda.html", "ayuda nueva");
        Recorder again;
        const auto result = corvane::apply_update_run(f.args(), again.hooks());
        EXPECT_TRUE(result.value("ok", false)) << when << " " << result.dump();
        EXPECT_EQ(read_file(f.install / "corvane"), "programa nuevo") << when;
        EXPECT_EQ(read_file(f.install / "lib" / "nuevo.so"), "lib nueva") << when;
        expect_users_own(f.install, when + ", after the next install");
    }
}

// What an install records as its own is what a later one may take out; a
// name nothing records stays.
TEST(ApplyUpdate, ALaterInstallTakesOutWhatTheLastOneRecorded) {
    Fixture f;
    put(f.nuevo / "extra.txt", "traído por la versión nueva");
    put(f.nuevo / "l\nínea %", "nombre raro");
    Recorder r;
    ASSERT_TRUE(corvane::apply_update_run(f.args(), r.hooks()).value("ok", false));
    EXPECT_EQ(read_file(f.install / "extra.txt"), "traído por la versión nueva");

    put(f.nuevo / "corvane", "programa más nuevo");
    Recorder again;
    ASSERT_TRUE(corvane::apply_update_run(f.args(), again.hooks()).value("ok", false));
    EXPECT_EQ(read_file(f.install / "corvane"), "programa más nuevo");
    EXPECT_FALSE(fs::exists(f.install / "extra.txt"));
    EXPECT_FALSE(fs::exists(f.install / "l\nínea %"));
    EXPECT_FALSE(fs::exists(f.install / "lib"));
    EXPECT_EQ(read_file(f.install / "solo_en_la_vieja.txt"), "se va");
    EXPECT_EQ(read_file(f.install / "notas_personales.txt"), "mis notas");
}

// A user's entry that an older install step left in the backup is put back
// where it was, or stays in the backup when that place is taken; a later
// install never deletes it.
TEST(ApplyUpdate, TheUsersEntriesInAnOldBackupAreNotDeleted) {
    Fixture f;
    put(f.update / "respaldo" / "yt-dlp", "otro programa");
    put(f.update / "respaldo" / "Notas.txt", "apuntes de antes");
    put(f.install / "Notas.txt", "apuntes de ahora");
    Recorder r;
    ASSERT_TRUE(corvane::apply_update_run(f.args(), r.hooks()).value("ok", false));
    EXPECT_EQ(read_file(f.install / "yt-dlp"), "otro programa");
    EXPECT_EQ(read_file(f.install / "Notas.txt"), "apuntes de ahora");
    EXPECT_EQ(read_file(f.update / "respaldo" / "Notas.txt"), "apuntes de antes");
    EXPECT_FALSE(fs::exists(f.update / "respaldo" / "manual"));  // the program's own old files go
    const auto log = log_messages(f.update);
    EXPECT_NE(
        std::find(log.begin(), log.end(), "Se devolvió yt-dlp desde el respaldo: no es de Corvane"),
        log.end());
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "Se dejó Notas.txt en el respaldo: no es de Corvane y su sitio está ocupado"),
        log.end());
}

// The journal of a swap still under way is not touched; one that cannot be
// read is put aside and nothing is moved.
TEST(ApplyUpdate, TheNextStartLeavesARunningSwapAndABadJournalAlone) {
    Fixture f;
    const auto before = snapshot(f.install);
    const fs::path journal = f.update / "instalacion_en_curso.txt";
    const std::string running =
        "corvane-instalacion 1\nversion 1.2.3\ndesde 0.10.45\ntiempo 1\narchivos 3\nnueva " +
        f.nuevo.string() + "\nfuera lib\ndentro lib\n";
    put(journal, running);
    {
        // Another open of the lock file, as the running install step holds it.
        const int fd =
            ::open((f.update / "instalacion.bloqueo").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        Recorder r;
        EXPECT_FALSE(corvane::apply_update_recover(f.install, r.hooks()));
        ::close(fd);
        EXPECT_EQ(read_file(journal), running);
        EXPECT_EQ(snapshot(f.install), before);
    }
    for (const std::string& bad : std::vector<std::string>{
             "\xff\xfe basura", "corvane-instalacion 1\nfuera ../x\n",
             "corvane-instalacion 1\nnueva /\nfuera lib\n",
             "corvane-instalacion 1\nnueva " + f.nuevo.string() + "\nfuera %zz\n", ""}) {
        put(journal, bad);
        Recorder r;
        EXPECT_TRUE(corvane::apply_update_recover(f.install, r.hooks())) << bad;
        EXPECT_FALSE(fs::exists(journal)) << bad;
        EXPECT_EQ(read_file(f.update / "instalacion_en_curso.txt.ilegible"), bad);
        EXPECT_EQ(snapshot(f.install), before) << bad;
        EXPECT_TRUE(fs::exists(f.nuevo / "corvane")) << bad;
    }
}

namespace {

// Every part of the layout in both versions, so that a lost licence or key
// shows.
void put_new_version(const Fixture& f) {
    put(f.nuevo / "corvane", "programa nuevo");
    put(f.nuevo / "lib" / "nuevo.so", "lib nueva");
    put(f.nuevo / "manual" / "ayuda.html", "ayuda nueva");
    put(f.nuevo / "licenses" / "LICENSE", "licencia nueva");
    put(f.nuevo / "clave_actualizaciones.pub", "clave nueva");
}

void put_whole_versions(const Fixture& f) {
    put(f.install / "licenses" / "LICENSE", "licencia vieja");
    put(f.install / "clave_actualizaciones.pub", "clave vieja");
    // Brought by the old version alone, known as the program's only from the
    // record its install left.
    put(f.install / "solo_vieja.dat", "de la vieja");
    put(f.update / "instalados.txt", "lib\nmanual\nsolo_vieja.dat\ncorvane\n");
    put_new_version(f);
    put_users_own(f.install);
}

enum class Cut { killed, ended };

// Runs `work` in a child that dies just before its `step`-th change to a
// folder, or ends first.
Cut cut_at(long step, const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        corvane::test::cut_before_step(step);
        work();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    return killed ? Cut::killed : Cut::ended;
}

// Names in `a` and `b` whose entries differ, for a failure's message.
std::string differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || it->second != v) out += " " + k + "=" + v.substr(0, 30);
    }
    for (const auto& [k, v] : b)
        if (!a.count(k)) out += " +" + k + "=" + v.substr(0, 30);
    return out;
}

// The update folder holds nothing a swap left half done: no journal, no
// journal set aside, no temporary copy of the journal, the record or the
// result, and in the backup at most what an earlier install had left there.
void expect_update_folder_settled(const Fixture& f,
                                  const std::map<std::string, std::string>& backup_before,
                                  const std::string& when) {
    for (const auto& entry : fs::directory_iterator(f.update)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("instalacion_en_curso"), std::string::npos) << name << " " << when;
        EXPECT_EQ(name.find(".crvn-tmp-"), std::string::npos) << name << " " << when;
    }
    if (!fs::exists(f.update / "respaldo")) return;
    for (const auto& [rel, what] : snapshot(f.update / "respaldo")) {
        const auto it = backup_before.find(rel);
        EXPECT_TRUE(it != backup_before.end() && it->second == what)
            << "respaldo/" << rel << " " << when;
    }
}

// The immutable flag, which even root cannot get past; false where the file
// system has no such flag.
bool set_immutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Clears the immutable flag below `root` when the test ends, so that its
// folder can go.
void unstick_all(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink()) set_immutable(it->path(), false);
    }
}

struct Unstick {
    fs::path root;
    ~Unstick() { unstick_all(root); }
};

// A folder as a cut left it, to be put back for each cut of what follows.
class SavedFolder {
  public:
    explicit SavedFolder(const fs::path& dir) : dir_(dir) {
        fs::copy(dir_, copy_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void put_back() const {
        unstick_all(dir_);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        fs::copy(copy_.path(), dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

  private:
    fs::path dir_;
    TempDir copy_{"corvane-corte"};
};

using Prepare = std::function<void(const Fixture&)>;
using ArgsOf = std::function<ApplyUpdateArgs(const Fixture&)>;

ApplyUpdateArgs plain_args(const Fixture& f) {
    return f.args();
}

struct Versions {
    std::map<std::string, std::string> old_version, new_version;
};

// The program folder holds one whole version, the old or the new.
void expect_one_whole_version(const std::map<std::string, std::string>& now, const Versions& v,
                              const std::string& when) {
    EXPECT_TRUE(now == v.old_version || now == v.new_version)
        << when << "; against the old version:" << differences(v.old_version, now)
        << "; against the new one:" << differences(v.new_version, now);
}

// The program folder `prepare` makes, before and after an install that
// nothing cuts.
Versions versions_around_install(const Prepare& prepare, const ArgsOf& args = plain_args) {
    Versions v;
    Fixture f;
    const Unstick unstick{f.dir.path()};
    prepare(f);
    v.old_version = snapshot(f.install);
    Recorder r;
    const auto result = corvane::apply_update_run(args(f), r.hooks());
    EXPECT_TRUE(result.value("ok", false)) << result.dump();
    v.new_version = snapshot(f.install);
    return v;
}

// An install over a folder `prepare` makes, cut before its first change to a
// folder, then before its second, and so on until one runs to its end (run
// from inside the install folder where `from_install` says so; `in_child`
// first, where given). `after` looks at each folder a cut left; the first
// failure ends it.
void for_each_install_cut(const Prepare& prepare, const ArgsOf& args,
                          const std::function<void(const Fixture&, const std::string& when)>& after,
                          bool from_install = false, const std::function<void()>& in_child = {}) {
    for (long i = 1;; ++i) {
        ASSERT_LT(i, 500) << "the install never ended";
        Fixture f;
        const Unstick unstick{f.dir.path()};
        prepare(f);
        const ApplyUpdateArgs a = args(f);
        if (cut_at(i, [&] {
                if (from_install && ::chdir(f.install.c_str()) != 0) ::_exit(3);
                if (in_child) in_child();
                Recorder r;
                corvane::apply_update_run(a, r.hooks());
            }) == Cut::ended)
            return;
        after(f, "install cut at step " + std::to_string(i));
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace

// A power cut before any step of the install, then before any step of the
// start that heals it, and again before the same step of the start after
// that: the next clean start leaves one whole version, the old or the new,
// with the user's things as they were, and a later install works as usual.
// The install's steps are shared out among the instances, which may run side
// by side.
class ApplyUpdateCuts : public testing::TestWithParam<int> {};
constexpr int kCutShares = 6;
INSTANTIATE_TEST_SUITE_P(Share, ApplyUpdateCuts, testing::Range(0, kCutShares));

TEST_P(ApplyUpdateCuts, CutsDuringTheInstallAndEachRecoveryLeaveOneWholeVersion) {
    std::map<std::string, std::string> old_version, new_version, stale_backup;
    long install_steps = 0;
    {
        Fixture f;
        put_whole_versions(f);
        old_version = snapshot(f.install);
        stale_backup = snapshot(f.update / "respaldo");  // the program's, from an earlier install
        nlohmann::ordered_json result;
        install_steps = corvane::test::cut_count_steps([&] {
            Recorder r;
            result = corvane::apply_update_run(f.args(), r.hooks());
        });
        ASSERT_TRUE(result.value("ok", false)) << result.dump();
        new_version = snapshot(f.install);
        ASSERT_EQ(read_file(f.install / "clave_actualizaciones.pub"), "clave nueva");
    }
    const auto start = [](const Fixture& f) {
        Recorder r;
        corvane::apply_update_recover(f.install, r.hooks());
    };
    int pairs = 0;
    for (long i = 1 + GetParam(); i <= install_steps; i += kCutShares) {
        Fixture f;
        put_whole_versions(f);
        ASSERT_EQ(cut_at(i,
                         [&] {
                             Recorder r;
                             corvane::apply_update_run(f.args(), r.hooks());
                         }),
                  Cut::killed)
            << "install step " << i << " of " << install_steps;
        const SavedFolder cut_state(f.dir.path());
        for (long j = 1;; ++j) {
            ASSERT_LT(j, 500) << "the recovery never ended";
            if (j > 1) cut_state.put_back();
            const std::string when = "install cut at step " + std::to_string(i) +
                                     ", its recovery at step " + std::to_string(j);
            const Cut recovery = cut_at(j, [&] { start(f); });
            if (recovery == Cut::killed) cut_at(j, [&] { start(f); });
            start(f);  // the clean one
            ++pairs;
            const auto now = snapshot(f.install);
            expect_one_whole_version(now, {old_version, new_version}, when);
            expect_update_folder_settled(f, stale_backup, when);

            put_new_version(f);
            Recorder later;
            const auto result = corvane::apply_update_run(f.args(), later.hooks());
            EXPECT_TRUE(result.value("ok", false)) << when << " " << result.dump();
            EXPECT_EQ(snapshot(f.install), new_version)
                << when << ":" << differences(new_version, snapshot(f.install));
            expect_update_folder_settled(f, {}, when + ", after a later install");
            EXPECT_FALSE(fs::exists(f.update / "respaldo")) << when;
            EXPECT_FALSE(fs::exists(f.nuevo)) << when;
            if (HasFailure()) return;  // the first case that fails tells the story
            if (recovery == Cut::ended) break;
        }
    }
    EXPECT_GT(install_steps, 20);
    EXPECT_GT(pairs, 20);
}

// A swap cut short is healed before an install runs, not only at a start:
// the same install run again then finds the new version whole.
TEST(ApplyUpdate, AnInstallFirstHealsTheOneCutShortBeforeIt) {
    const auto new_version = versions_around_install(put_whole_versions).new_version;
    int healed = 0;
    for_each_install_cut(
        put_whole_versions, plain_args, [&](const Fixture& f, const std::string& when) {
            const bool journal = fs::exists(f.update / "instalacion_en_curso.txt");
            // Once the new program is in place the new folder no longer holds it,
            // and the same install is refused after it has finished the one cut.
            const bool whole_package = fs::exists(f.nuevo / "corvane");
            Recorder again;
            const auto result = corvane::apply_update_run(f.args(), again.hooks());
            EXPECT_EQ(result.value("ok", false), whole_package) << when << " " << result.dump();
            EXPECT_EQ(snapshot(f.install), new_version)
                << when << ":" << differences(new_version, snapshot(f.install));
            expect_update_folder_settled(f, {}, when);
            EXPECT_FALSE(fs::exists(f.nuevo)) << when;
            const auto log = log_messages(f.update);
            EXPECT_EQ(std::find(log.begin(), log.end(),
                                "Se encontró una instalación interrumpida de v1.2.3.") != log.end(),
                      journal)
                << when;
            healed += journal;
        });
    EXPECT_GT(healed, 3);
}

// A journal believed only for what a swap could have written there: anything
// else sets it aside, and nothing is moved.
TEST(ApplyUpdate, AJournalNamingAnythingButTheProgramsOwnIsSetAside) {
    struct Case {
        const char* what;
        std::string body;              // after the header lines
        bool program_swapped = false;  // the new program already taken out of the new folder
    };
    const auto header = [](const fs::path& nueva) {
        return "corvane-instalacion 1\nversion 1.2.3\ndesde 0.10.45\ntiempo 1\narchivos 3\nnueva " +
               nueva.string() + "\n";
    };
    const std::vector<std::pair<Case, std::function<fs::path(const Fixture&)>>> cases = {
        {{"the update folder's parent as the new folder", "fuera manual\ndentro manual\n"},
         [](const Fixture& f) { return f.update / ".."; }},
        {{"another folder in the update folder", "fuera manual\ndentro manual\n"},
         [](const Fixture& f) {
             put(f.update / "otra" / "x", "x");
             return f.update / "otra";
         }},
        {{"the data folder as a new entry", "dentro data\n"},
         [](const Fixture& f) { return f.nuevo; }},
        {{"the notes as a new entry", "dentro notas_personales.txt\n"},
         [](const Fixture& f) { return f.nuevo; }},
        {{"the program as a new entry", "dentro corvane\ndeshacer\n", true},
         [](const Fixture& f) { return f.nuevo; }},
        {{"a name below a folder", "dentro data/corvane.ini\n"},
         [](const Fixture& f) { return f.nuevo; }},
        {{"a user's file in the backup as an old entry", "fuera Notas.txt\ndentro lib\n", true},
         [](const Fixture& f) { return f.nuevo; }},
    };
    for (const auto& [c, nueva] : cases) {
        Fixture f;
        put(f.update / "respaldo" / "Notas.txt", "apuntes de antes");
        fs::remove_all(f.nuevo / "data");  // as a real package: data never comes with one
        if (c.program_swapped) fs::remove(f.nuevo / "corvane");
        const auto before = snapshot(f.install);
        const auto backup_before = snapshot(f.update / "respaldo");
        const std::string journal = header(nueva(f)) + c.body;
        put(f.update / "instalacion_en_curso.txt", journal);
        Recorder r;
        EXPECT_TRUE(corvane::apply_update_recover(f.install, r.hooks())) << c.what;
        EXPECT_EQ(read_file(f.update / "instalacion_en_curso.txt.ilegible"), journal) << c.what;
        EXPECT_EQ(snapshot(f.install), before)
            << c.what << ":" << differences(before, snapshot(f.install));
        EXPECT_EQ(snapshot(f.update / "respaldo"), backup_before) << c.what;
        EXPECT_TRUE(r.renames.empty()) << c.what;
    }
}

// The install's working places are its own: a link found in one is set
// aside, never followed, and the install log says so.
TEST(ApplyUpdate, LinksInTheInstallsWorkingPlacesAreSetAsideNotFollowed) {
    struct Case {
        const char* name;  // in the update folder, or "" for the update folder itself
        bool to_folder;    // the link leads to a folder, else to a file
        bool installs;     // the install still goes through
    };
    const Case cases[] = {
        {"respaldo", true, true},
        {"nuevo", true, false},  // the new version was behind it
        {"instalacion_en_curso.txt", false, true},
        {"instalados.txt", false, true},
        {"resultado.json", false, true},
        {"actualizacion.log", false, true},
        {"instalacion.bloqueo", false, true},
        {"", true, false},  // data/actualizacion itself: the package was behind it
    };
    for (const auto& c : cases) {
        const std::string what = *c.name ? c.name : "the update folder";
        Fixture f;
        const fs::path users = f.dir.path() / "mis cosas";
        if (c.to_folder) {
            // What an old backup or the update folder would hold: the program's
            // names and a user's, each the user's own here.
            put(users / "manual" / "ayuda.html", "mi manual");
            put(users / "yt-dlp", "otro programa");
            put(users / "nuevo" / "corvane", "mi programa");
            put(users / "resultado.json", "{}");
        } else {
            put(users / "archivo.txt", "mis apuntes");
        }
        const fs::path place = *c.name ? f.update / c.name : f.update;
        if (*c.name) {
            fs::remove_all(place);
        } else {
            fs::rename(f.update,
                       users / "actualizacion de antes");  // the downloaded version goes with it
        }
        if (c.to_folder) {
            fs::create_directory_symlink(users, place);
        } else {
            fs::create_symlink(users / "archivo.txt", place);
        }
        const auto users_before = snapshot(users);
        Recorder r;
        const auto result = corvane::apply_update_run(f.args(), r.hooks());
        EXPECT_EQ(snapshot(users), users_before)
            << what << ":" << differences(users_before, snapshot(users));
        EXPECT_EQ(result.value("ok", false), c.installs) << what << " " << result.dump();
        EXPECT_EQ(read_file(f.install / "corvane"),
                  c.installs ? "programa nuevo" : "programa viejo")
            << what;
        EXPECT_FALSE(fs::is_symlink(f.update)) << what;
        const fs::path aside = place.parent_path() / (place.filename().string() + ".enlace");
        EXPECT_TRUE(fs::is_symlink(aside)) << what;
        const auto log = log_messages(f.update);
        const std::string line =
            "Se apartó " + place.filename().string() +
            ": era un enlace, y Corvane no trabaja a través de enlaces en su carpeta de "
            "actualización; quedó como " +
            aside.filename().string();
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << what;
    }
}

namespace {

// The whole old version with two files nobody can remove: one deep in the
// manual, which the new version brings again, and one in "extras", which
// only the old version had and only the record knows for the program's.
// False where the file system has no immutable flag.
bool put_versions_with_stuck_files(const Fixture& f) {
    put_whole_versions(f);
    put(f.install / "manual" / "img" / "captura.png", "captura");
    put(f.install / "extras" / "x.dat", "extra viejo");
    put(f.update / "instalados.txt", "lib\nmanual\nsolo_vieja.dat\nextras\ncorvane\n");
    return set_immutable(f.install / "manual" / "img" / "captura.png", true) &&
           set_immutable(f.install / "extras" / "x.dat", true);
}

constexpr const char* kStuckLeft =
    R"(["data/actualizacion/respaldo/extras.crvn-resto/x.dat",)"
    R"("data/actualizacion/respaldo/manual.crvn-resto/img/captura.png"])";

// The kinds of file system an install meets: one that renames without
// replacing, and one that answers EINVAL to it (NFS, SMB, some user-space
// ones), as a forked copy of the test that refuses the call.
enum class RenameKind { noreplace, plain_only };

const char* rename_kind_name(RenameKind kind) {
    return kind == RenameKind::noreplace ? "renameat2" : "sin renameat2";
}

// In a forked child: from now on this process is on that kind of file
// system. A child that cannot be made so ends with status 4.
void become(RenameKind kind) {
    if (kind == RenameKind::plain_only &&
        !corvane::test::refuse_system_calls({SYS_renameat2}, EINVAL).empty())
        ::_exit(4);
}

// Runs `work` on that kind of file system: here, or in a forked copy. What
// it gives, or "" when the copy could not be made so.
std::string run_on(RenameKind kind, const std::function<std::string()>& work) {
    if (kind == RenameKind::noreplace) return work();
    return corvane::test::in_forked_copy([&] {
        become(kind);
        return work();
    });
}

// The install on that kind of file system: its result.
nlohmann::ordered_json install_on(RenameKind kind, const ApplyUpdateArgs& args) {
    const std::string text = run_on(kind, [&] {
        Recorder r;
        return corvane::apply_update_run(args, r.hooks()).dump();
    });
    return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

// What of an old version cannot be removed stays the program's, in the
// backup under a name of its own: every later install tries again to remove
// it, says what is still there, never puts it back beside the program, and
// is never stopped by it.
// On a file system that cannot rename without replacing, a folder is set
// aside as surely as a file.
TEST(ApplyUpdate, WhatAnInstallCouldNotRemoveStaysTheProgramsAndNeverBlocksTheNext) {
    for (const RenameKind kind : {RenameKind::noreplace, RenameKind::plain_only}) {
        SCOPED_TRACE(rename_kind_name(kind));
        Fixture f;
        const Unstick unstick{f.dir.path()};
        if (!put_versions_with_stuck_files(f))
            GTEST_SKIP() << "the file system has no immutable flag here";
        const fs::path backup = f.update / "respaldo";
        for (const std::string version : {"1.2.3", "1.2.4", "1.2.5"}) {
            if (version == "1.2.5") {
                set_immutable(backup / "manual.crvn-resto" / "img" / "captura.png", false);
                set_immutable(backup / "extras.crvn-resto" / "x.dat", false);
            }
            if (version != "1.2.3") put_new_version(f);
            auto args = f.args();
            args.version = version;
            const auto result = install_on(kind, args);
            ASSERT_TRUE(result.value("ok", false)) << version << " " << result.dump();
            EXPECT_EQ(read_file(f.install / "clave_actualizaciones.pub"), "clave nueva") << version;
            EXPECT_EQ(read_file(f.install / "manual" / "ayuda.html"), "ayuda nueva") << version;
            EXPECT_FALSE(fs::exists(f.install / "manual" / "img")) << version;
            EXPECT_FALSE(fs::exists(f.install / "extras")) << version;
            EXPECT_EQ(read_file(f.update / "resultado.json"), result.dump()) << version;
            const auto log = log_messages(f.update);
            ASSERT_FALSE(log.empty());
            for (const auto& line : log) {
                EXPECT_EQ(line.find("no se pudo restaurar"), std::string::npos) << line;
                EXPECT_EQ(line.find("no es de Corvane"), std::string::npos) << line;
            }
            if (version != "1.2.5") {
                EXPECT_FALSE(result.value("clean", true)) << version << " " << result.dump();
                EXPECT_EQ(result.value("left", nlohmann::ordered_json()).dump(), kStuckLeft)
                    << version;
                EXPECT_EQ(read_file(backup / "manual.crvn-resto" / "img" / "captura.png"),
                          "captura");
                EXPECT_EQ(read_file(backup / "extras.crvn-resto" / "x.dat"), "extra viejo");
                EXPECT_TRUE(log.back().starts_with("Listo: instalación terminada, ")) << log.back();
                EXPECT_TRUE(log.back().ends_with(
                    " archivo(s); no se pudo quitar de la versión anterior lo que quedó en el "
                    "respaldo: data/actualizacion/respaldo/extras.crvn-resto/x.dat, "
                    "data/actualizacion/respaldo/manual.crvn-resto/img/captura.png."))
                    << log.back();
            } else {
                EXPECT_TRUE(result.value("clean", false)) << result.dump();
                EXPECT_FALSE(fs::exists(backup)) << differences({}, snapshot(backup));
            }
        }
    }
}

// A leftover that cannot be set aside either (its own name is immutable)
// refuses the install before anything moves, says what is in the way, and
// that nothing was changed.
TEST(ApplyUpdate, ALeftoverThatCannotBeSetAsideStopsTheInstallBeforeAnythingMoves) {
    Fixture f;
    const Unstick unstick{f.dir.path()};
    put(f.update / "respaldo" / "lib" / "viejo.so", "lib más vieja");
    if (!set_immutable(f.update / "respaldo" / "lib", true))
        GTEST_SKIP() << "the file system has no immutable flag here";
    const auto before = snapshot(f.install);
    Recorder r;
    const auto result = corvane::apply_update_run(f.args(), r.hooks());
    EXPECT_FALSE(result.value("ok", true)) << result.dump();
    EXPECT_EQ(result.value("error", ""),
              "en el respaldo quedó lib de una instalación anterior y no se pudo quitar ni "
              "apartar: data/actualizacion/respaldo/lib/viejo.so")
        << result.dump();
    EXPECT_EQ(snapshot(f.install), before) << differences(before, snapshot(f.install));
    EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt"));
    const auto log = log_messages(f.update);
    EXPECT_EQ(log.back(), "ERROR: " + result.value("error", "") +
                              ". La instalación no empezó; no se cambió nada.");
    for (const auto& line : log) EXPECT_EQ(line.find("Restaurando"), std::string::npos) << line;
}

// The same name set aside by two versions in a row: each waits under a name
// of its own with its bytes, each later install tries both again and says
// both are there, neither is ever taken for a user's and put back beside the
// program, and once both can go the install is clean.
TEST(ApplyUpdate, TheSameNameSetAsideTwiceKeepsBothApartUntilBothCanGo) {
    Fixture f;
    const Unstick unstick{f.dir.path()};
    put_whole_versions(f);
    put(f.install / "manual" / "img" / "captura.png", "captura vieja");
    if (!set_immutable(f.install / "manual" / "img" / "captura.png", true))
        GTEST_SKIP() << "the file system has no immutable flag here";
    const fs::path backup = f.update / "respaldo";
    const fs::path first = backup / "manual.crvn-resto" / "img" / "captura.png";
    const fs::path second = backup / "manual.crvn-resto-2" / "img" / "otra.png";
    const std::string both = R"(["data/actualizacion/respaldo/manual.crvn-resto/img/captura.png",)"
                             R"("data/actualizacion/respaldo/manual.crvn-resto-2/img/otra.png"])";
    for (const std::string version : {"1.2.3", "1.2.4", "1.2.5", "1.2.6"}) {
        SCOPED_TRACE(version);
        if (version == "1.2.4") {
            // The version just installed gets a file nobody can remove too.
            put(f.install / "manual" / "img" / "otra.png", "otra de la 1.2.3");
            ASSERT_TRUE(set_immutable(f.install / "manual" / "img" / "otra.png", true));
        }
        if (version == "1.2.6") {
            ASSERT_TRUE(set_immutable(first, false));
            ASSERT_TRUE(set_immutable(second, false));
        }
        if (version != "1.2.3") put_new_version(f);
        auto args = f.args();
        args.version = version;
        Recorder r;
        const auto result = corvane::apply_update_run(args, r.hooks());
        ASSERT_TRUE(result.value("ok", false)) << result.dump();
        EXPECT_EQ(read_file(f.install / "manual" / "ayuda.html"), "ayuda nueva");
        EXPECT_FALSE(fs::exists(f.install / "manual" / "img"));
        for (const auto& e : fs::directory_iterator(f.install))
            EXPECT_EQ(e.path().filename().string().find(".crvn-resto"), std::string::npos)
                << e.path();
        const auto log = log_messages(f.update);
        for (const auto& line : log)
            EXPECT_EQ(line.find("no es de Corvane"), std::string::npos) << line;
        if (version == "1.2.6") {
            EXPECT_TRUE(result.value("clean", false)) << result.dump();
            EXPECT_FALSE(fs::exists(backup)) << differences({}, snapshot(backup));
            continue;
        }
        EXPECT_FALSE(result.value("clean", true)) << result.dump();
        EXPECT_EQ(read_file(first), "captura vieja");
        if (version == "1.2.3") {
            EXPECT_EQ(result.value("left", nlohmann::ordered_json()).dump(),
                      R"(["data/actualizacion/respaldo/manual.crvn-resto/img/captura.png"])");
            continue;
        }
        EXPECT_EQ(read_file(second), "otra de la 1.2.3");
        EXPECT_EQ(result.value("left", nlohmann::ordered_json()).dump(), both);
        EXPECT_TRUE(log.back().ends_with(
            "no se pudo quitar de la versión anterior lo que quedó en el respaldo: "
            "data/actualizacion/respaldo/manual.crvn-resto/img/captura.png, "
            "data/actualizacion/respaldo/manual.crvn-resto-2/img/otra.png."))
            << log.back();
    }
}

// Only the names an install gives what it sets aside are taken for its own.
TEST(ApplyUpdate, LeftoverNames) {
    const std::pair<const char*, bool> rows[] = {
        {"manual.crvn-resto", true},
        {"manual.crvn-resto-2", true},
        {"manual.crvn-resto-3", true},
        {"lib.crvn-resto-57", true},
        {"manual.crvn-resto-100", true},
        {"manual.crvn-resto-101", false},
        {"manual.crvn-resto-1", false},
        {"manual.crvn-resto-02", false},
        {"manual.crvn-resto-0", false},
        {"manual.crvn-resto-", false},
        {"manual.crvn-resto-2x", false},
        {"manual.crvn-resto--2", false},
        {"manual.crvn-resto-+2", false},
        {"manual.crvn-resto.txt", false},
        {".crvn-resto", false},
        {".crvn-resto-2", false},
        {"manual", false},
        {"manual.crvn-resto-99999999999", false},
        {"a/manual.crvn-resto", false},
    };
    for (const auto& [name, leftover] : rows)
        EXPECT_EQ(corvane::install_leftover_name(name), leftover) << name;
}

namespace {

// Writes a zip package made by python's own zipfile; false when it could not.
bool make_zip(const fs::path& zip) {
    return std::system(("python3 '" CORVANE_TEST_DATA_DIR "/make_package.py' '" + zip.string() +
                        "' 'Corvane/corvane=programa nuevo' 'Corvane/lib/nuevo.so=lib nueva' "
                        "'Corvane/manual/ayuda.html=ayuda nueva' >/dev/null")
                           .c_str()) == 0;
}

}  // namespace

// Whatever step of the install fails, the result, the log line and so the
// notice name what failed, relative to the program folder, and give the
// system's reason in Spanish; a failure that moved nothing says so, and the
// program stays whole.
TEST(ApplyUpdate, EveryFailureNamesWhatFailedAndWhyInSpanish) {
    struct Case {
        const char* what;
        // Sets the failure up; false when this file system cannot show it.
        std::function<bool(const Fixture&, Recorder&, ApplyUpdateArgs&)> prepare;
        int err;  // the system's error
        const char* error;
        bool moved;  // something had moved when it failed
    };
    // The rename of `from`, below the program folder, refused with `e`.
    const auto refuse = [](fs::path from, std::errc e) {
        return [from, e](const Fixture& f, Recorder& r, ApplyUpdateArgs&) {
            r.fail = [at = f.install / from, e](const fs::path& p, const fs::path&) {
                return p == at ? errc(e) : std::error_code();
            };
            return true;
        };
    };
    const Case cases[] = {
        {"the move out", refuse("manual", std::errc::permission_denied), EACCES,
         "no se pudo apartar manual: Permiso denegado", true},
        {"a move in", refuse("data/actualizacion/nuevo/lib", std::errc::io_error), EIO,
         "no se pudo poner lib de la versión nueva en su sitio: Error de entrada/salida", true},
        {"the program's own move",
         refuse("data/actualizacion/nuevo/corvane", std::errc::cross_device_link), EXDEV,
         "no se pudo poner corvane de la versión nueva en su sitio: Enlace entre dispositivos no "
         "válido",
         true},
        {"the program's second name",
         [](const Fixture& f, Recorder&, ApplyUpdateArgs&) {
             // Nothing else of the program's to move out before it.
             fs::remove_all(f.install / "lib");
             fs::remove_all(f.install / "manual");
             fs::remove_all(f.update / "respaldo" / "manual");
             return set_immutable(f.update / "respaldo", true);
         },
         EPERM,
         "no se pudo guardar una copia de corvane en data/actualizacion/respaldo: Operación no "
         "permitida",
         true},
        {"the journal",
         [](const Fixture& f, Recorder&, ApplyUpdateArgs&) {
             put(f.update / "instalacion_en_curso.txt" / "x", "no es un archivo");
             return true;
         },
         EISDIR,
         "no se pudo anotar la instalación en data/actualizacion/instalacion_en_curso.txt: Es un "
         "directorio",
         false},
        {"the unpack",
         [](const Fixture& f, Recorder&, ApplyUpdateArgs& args) {
             fs::remove_all(f.nuevo);
             fs::create_directory(f.nuevo);
             args.package = f.update / "paquete.zip";
             return make_zip(args.package) && set_immutable(f.nuevo, true);
         },
         EPERM, "no se pudo desempaquetar data/actualizacion/nuevo/corvane: Operación no permitida",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const Unstick unstick{f.dir.path()};
        Recorder r;
        auto args = f.args();
        if (!c.prepare(f, r, args)) {
            std::printf("[ SALTADO  ] %s: the file system has no immutable flag here\n", c.what);
            continue;
        }
        const auto before = snapshot(f.install);
        const auto result = corvane::apply_update_run(args, r.hooks());
        EXPECT_FALSE(result.value("ok", true)) << result.dump();
        EXPECT_EQ(result.value("error", ""), c.error) << result.dump();
        EXPECT_EQ(snapshot(f.install), before) << differences(before, snapshot(f.install));
        EXPECT_EQ(read_file(f.install / "corvane"), "programa viejo");
        const auto log = log_messages(f.update);
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "ERROR: " + std::string(c.error) +
                                (c.moved ? ". Restaurando la versión anterior…"
                                         : ". La instalación no empezó; no se cambió nada.")),
                  log.end())
            << ::testing::PrintToString(log);
        const std::string english = std::strerror(c.err);
        EXPECT_EQ(read_file(f.update / "actualizacion.log").find(english), std::string::npos);
        EXPECT_EQ(result.dump().find(english), std::string::npos);
        ASSERT_EQ(r.spawns.size(), 1u);
        EXPECT_EQ(r.spawns[0].exe, f.install / "corvane");
    }

    // The record is written after the swap: its failure is only logged.
    Fixture f;
    put(f.update / "instalados.txt" / "x", "no es un archivo");
    Recorder r;
    EXPECT_TRUE(corvane::apply_update_run(f.args(), r.hooks()).value("ok", false));
    const auto log = log_messages(f.update);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "No se pudo guardar la lista de lo instalado en "
                        "data/actualizacion/instalados.txt: Es un directorio"),
              log.end())
        << ::testing::PrintToString(log);
}

// An install cut at any step while a leftover waits in the backup, then its
// recovery cut at any step, is healed by the next start, which judges the
// journal by the record that was current when it was written, not by the
// one the same install already rewrote; also where the file system cannot
// rename without replacing, and a folder's new name is claimed first. Long:
// the release stage runs it.
// The parameter: the file system cannot rename without replacing.
class ApplyUpdateCutsWithALeftover : public testing::TestWithParam<bool> {};

TEST_P(ApplyUpdateCutsWithALeftover, EveryStepOfTheInstallAndOfItsRecoveryStillHeals) {
    const RenameKind kind = GetParam() ? RenameKind::plain_only : RenameKind::noreplace;
    bool stuck = true;
    const auto prepare = [&](const Fixture& f) {
        stuck = put_versions_with_stuck_files(f) && stuck;
    };
    const auto [old_version, new_version] = versions_around_install(prepare);
    if (!stuck) GTEST_SKIP() << "the file system has no immutable flag here";
    // The stuck files, wherever the cut left them, stuck again once the
    // folder is put back (a copy does not keep the flag).
    const auto restick = [](const fs::path& root) {
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const auto name = e.path().filename();
            if (!e.is_symlink() && (name == "captura.png" || name == "x.dat")) {
                ASSERT_TRUE(set_immutable(e.path(), true)) << e.path();
            }
        }
    };
    const auto start = [](const Fixture& f) {
        Recorder r;
        corvane::apply_update_recover(f.install, r.hooks());
        return std::string();
    };
    int finished = 0;
    const auto after = [&](const Fixture& f, const std::string& install_cut) {
        const std::string cut = std::string(rename_kind_name(kind)) + ", " + install_cut;
        const bool journal = fs::exists(f.update / "instalacion_en_curso.txt");
        const SavedFolder cut_state(f.dir.path());
        for (long j = 1;; ++j) {
            ASSERT_LT(j, 500) << "the recovery never ended";
            if (j > 1) {
                cut_state.put_back();
                restick(f.dir.path());
            }
            const std::string when = cut + ", its recovery at step " + std::to_string(j);
            const Cut recovery = cut_at(j, [&] {
                become(kind);
                start(f);
            });
            run_on(kind, [&] { return start(f); });  // the clean one
            const auto now = snapshot(f.install);
            expect_one_whole_version(now, {old_version, new_version}, when);
            EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt.ilegible")) << when;
            EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt")) << when;
            // A recovery cut once its journal is closed may leave part of the
            // download, which the next download or install empties first.
            if (recovery == Cut::ended) {
                EXPECT_NE(fs::exists(f.nuevo), journal) << when;
            }
            if (now == new_version) {
                // The user is told the new version is in place, and what stayed.
                const std::string text = read_file(f.update / "resultado.json");
                const auto result = nlohmann::ordered_json::parse(text, nullptr, false);
                ASSERT_TRUE(result.is_object()) << when << " " << text;
                EXPECT_TRUE(result.value("ok", false)) << when << " " << text;
                EXPECT_FALSE(result.value("clean", true)) << when << " " << text;
                ++finished;
            }
            // And the next install goes through, leftovers and all.
            put_new_version(f);
            const auto result = install_on(kind, f.args());
            EXPECT_TRUE(result.value("ok", false)) << when << " " << result.dump();
            EXPECT_EQ(snapshot(f.install), new_version)
                << when << ":" << differences(new_version, snapshot(f.install));
            if (HasFailure() || recovery == Cut::ended) return;
        }
    };
    for_each_install_cut(prepare, plain_args, after, false, [&] { become(kind); });
    EXPECT_TRUE(stuck);
    EXPECT_GT(finished, 2);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ApplyUpdateCutsWithALeftover, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "sin_renameat2" : "renameat2";
                         });

// A finish cut short after it rewrote the record: the journal is judged by
// the record it names as current when it was written. An old entry that
// record knew is the program's even though the new record no longer names
// it; one it did not know makes the journal not the program's.
TEST(ApplyUpdate, AJournalIsJudgedByTheRecordItWasWrittenWith) {
    for (const bool known : {true, false}) {
        Fixture f;
        fs::remove(f.nuevo / "corvane");  // the new program is in place
        put(f.install / "corvane", "programa nuevo");
        put(f.update / "respaldo" / "extras" / "x.dat", "extra viejo");
        put(f.update / "instalados.txt", "lib\nmanual\ncorvane\n");  // the new record
        const std::string journal =
            "corvane-instalacion 1\nversion 1.2.3\ndesde 0.10.45\ntiempo 1\narchivos 3\nnueva " +
            f.nuevo.string() + "\nfuera extras\ndentro lib\nregistrado lib\n" +
            (known ? "registrado extras\n" : "") + "registrado corvane\n";
        put(f.update / "instalacion_en_curso.txt", journal);
        Recorder r;
        EXPECT_TRUE(corvane::apply_update_recover(f.install, r.hooks()));
        EXPECT_EQ(fs::exists(f.update / "respaldo" / "extras"), !known) << known;
        EXPECT_EQ(fs::exists(f.update / "instalacion_en_curso.txt.ilegible"), !known) << known;
        EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt")) << known;
        EXPECT_EQ(fs::exists(f.update / "resultado.json"), known) << known;
    }
}

// An earlier version wrote the unpack folder into the journal as the
// install folder was given to it; the start still knows it for its own.
TEST(ApplyUpdate, AJournalNamingTheUnpackFolderAsItWasGivenStillHeals) {
    for (const std::string via : {"/./", "/enlace/app/"}) {
        Fixture f;
        fs::create_directory_symlink(f.dir.path(), f.dir.path() / "enlace");
        const fs::path nueva =
            via == "/./" ? f.install / "." / "data" / "actualizacion" / "nuevo"
                         : f.dir.path() / "enlace" / "app" / "data" / "actualizacion" / "nuevo";
        fs::rename(f.install / "lib", f.update / "respaldo" / "lib");
        fs::rename(f.nuevo / "lib", f.install / "lib");
        put(f.update / "instalacion_en_curso.txt",
            "corvane-instalacion 1\nversion 1.2.3\ndesde 0.10.45\ntiempo 1\narchivos 3\nnueva " +
                nueva.string() + "\nfuera lib\ndentro lib\n");
        Recorder r;
        EXPECT_TRUE(corvane::apply_update_recover(f.install, r.hooks())) << via;
        EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt.ilegible")) << via;
        EXPECT_EQ(read_file(f.install / "lib" / "viejo.so"), "lib vieja") << via;
        EXPECT_FALSE(fs::exists(f.nuevo)) << via;
        EXPECT_EQ(read_file(f.install / "corvane"), "programa viejo") << via;
    }
}

// The install folder given as "." or through a linked parent folder, with
// the download's folder or a zip package: the start that heals a cut knows
// the folder only by its resolved path.
TEST(ApplyUpdate, AnInstallFolderGivenAsDotOrThroughALinkHealsAfterACut) {
    TempDir made;
    const fs::path zip = made.path() / "paquete.zip";
    ASSERT_EQ(std::system(("python3 '" CORVANE_TEST_DATA_DIR "/make_package.py' '" + zip.string() +
                           "' 'Corvane/corvane=programa nuevo' 'Corvane/lib/nuevo.so=lib nueva' "
                           "'Corvane/manual/ayuda.html=ayuda nueva' "
                           "'Corvane/licenses/LICENSE=licencia nueva' "
                           "'Corvane/clave_actualizaciones.pub=clave nueva' >/dev/null")
                              .c_str()),
              0);
    for (const bool zipped : {false, true}) {
        const Prepare prepare = [&](const Fixture& f) {
            put_whole_versions(f);
            if (!zipped) return;
            fs::remove_all(f.nuevo);
            fs::copy_file(zip, f.update / "paquete.zip");
        };
        const fs::path package = zipped ? fs::path("data/actualizacion/paquete.zip")
                                        : fs::path("data/actualizacion/nuevo");
        const auto [old_version, new_version] =
            versions_around_install(prepare, [&](const Fixture& f) {
                auto args = f.args();
                args.package = f.install / package;
                return args;
            });
        {
            // What the log names is the folder itself, however it was given.
            Fixture f;
            prepare(f);
            fs::create_directory_symlink(f.dir.path(), f.dir.path() / "enlace");
            auto args = f.args();
            args.install_folder = f.dir.path() / "enlace" / "app" / ".";
            args.package = args.install_folder / package;
            Recorder r;
            ASSERT_TRUE(corvane::apply_update_run(args, r.hooks()).value("ok", false));
            const auto log = log_messages(f.update);
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "Instalando v1.2.3 sobre v0.10.45 en " + f.install.string()),
                      log.end())
                << log.front();
        }
        for (const bool dot : {true, false}) {
            const std::string how = std::string(dot ? "as \".\"" : "through a linked parent") +
                                    (zipped ? ", a zip package" : ", the download's folder");
            const auto args = [&](const Fixture& f) {
                const fs::path link = f.dir.path() / "enlace";
                fs::create_directory_symlink(f.dir.path(), link);
                auto a = f.args();
                a.install_folder = dot ? fs::path(".") : link / "app";
                a.package = dot ? package : link / "app" / package;
                return a;
            };
            int healed = 0;
            for_each_install_cut(
                prepare, args,
                [&](const Fixture& f, const std::string& cut) {
                    const std::string when = how + ", " + cut;
                    const bool journal = fs::exists(f.update / "instalacion_en_curso.txt");
                    healed += journal;
                    Recorder r;
                    corvane::apply_update_recover(f.install, r.hooks());
                    const auto now = snapshot(f.install);
                    expect_one_whole_version(now, {old_version, new_version}, when);
                    EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt.ilegible"))
                        << when;
                    if (journal) {
                        EXPECT_FALSE(fs::exists(f.nuevo)) << when;
                    }
                },
                dot);
            if (HasFailure()) return;
            EXPECT_GT(healed, 3) << how;
        }
    }
}

// A user's things that an older install left in the backup are not the
// program's even when the new version brings an entry of the same name.
TEST(ApplyUpdate, TheUsersNamesInAnOldBackupStayWhenThePackageBringsThem) {
    Fixture f;  // the new version brings data, tools and the notes' name
    put(f.update / "respaldo" / "tools" / "mio", "herramienta mía");
    put(f.update / "respaldo" / "data" / "viejo.ini", "ajustes de antes");
    put(f.update / "respaldo" / "notas_personales.txt", "notas de antes");
    Recorder r;
    ASSERT_TRUE(corvane::apply_update_run(f.args(), r.hooks()).value("ok", false));
    const auto somewhere = [&](const fs::path& rel) {
        return fs::exists(f.install / rel) ? read_file(f.install / rel)
                                           : read_file(f.update / "respaldo" / rel);
    };
    EXPECT_EQ(somewhere("tools/mio"), "herramienta mía");
    EXPECT_EQ(somewhere("data/viejo.ini"), "ajustes de antes");
    EXPECT_EQ(read_file(f.update / "respaldo" / "notas_personales.txt"), "notas de antes");
    EXPECT_EQ(read_file(f.install / "notas_personales.txt"), "mis notas");
}

// The version before this one undid a swap by deleting the new entries; cut
// after it had put an old one back, the journal says "deshacer" and the new
// folder lacks that entry. The next start must take the old entry in place
// for the old one it is, not for the new one.
TEST(ApplyUpdate, AnUndoLeftHalfDoneByThePreviousVersionKeepsWhatItPutBack) {
    Fixture f;
    put(f.update / "respaldo" / "corvane", "programa viejo");  // its second name, not yet removed
    fs::remove_all(f.update / "respaldo" / "manual");
    fs::remove_all(f.nuevo / "manual");  // deleted from the install folder by that undo
    fs::remove_all(f.nuevo / "lib");
    fs::rename(f.install / "lib", f.update / "respaldo" / "lib");  // not put back yet
    put(f.install / "lib" / "nuevo.so", "lib nueva");              // so still the new one
    const std::string journal =
        "corvane-instalacion 1\nversion 1.2.3\ndesde 0.10.45\ntiempo 1\narchivos 3\nnueva " +
        f.nuevo.string() + "\nfuera lib\nfuera manual\ndentro lib\ndentro manual\ndeshacer\n";
    put(f.update / "instalacion_en_curso.txt", journal);
    Recorder r;
    EXPECT_TRUE(corvane::apply_update_recover(f.install, r.hooks()));
    EXPECT_EQ(read_file(f.install / "manual" / "ayuda.html"), "ayuda vieja");
    EXPECT_EQ(read_file(f.install / "lib" / "viejo.so"), "lib vieja");
    EXPECT_FALSE(fs::exists(f.install / "lib" / "nuevo.so"));
    EXPECT_EQ(read_file(f.install / "corvane"), "programa viejo");
    EXPECT_FALSE(fs::exists(f.update / "instalacion_en_curso.txt"));
}
