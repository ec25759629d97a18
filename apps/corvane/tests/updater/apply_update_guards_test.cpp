// What keeps the install step and the start's recovery from working through
// a link in their own places, or from losing what an undo cannot put back.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "install_fixture.h"
#include "updater/apply_update.h"

namespace fs = std::filesystem;
using corvane::test::Fixture;
using corvane::test::log_messages;
using corvane::test::put;
using corvane::test::read_file;
using corvane::test::Recorder;
using corvane::test::snapshot;

namespace {

// The journal an install writes for a swap from `f.nuevo`, with its moves.
std::string journal_of(const Fixture& f, std::string_view moves) {
    return "corvane-instalacion 1\nversion 1.2.3\ndesde 0.10.45\ntiempo 1\narchivos 3\nnueva " +
           f.nuevo.string() + "\n" + std::string(moves);
}

// A swap cut short after the old lib and manual went to the backup, the
// program got its second name there, and the new lib and manual took their
// places; with `program_swapped`, after the new program took its place too.
void cut_swap(const Fixture& f, bool program_swapped) {
    const fs::path backup = f.update / "respaldo";
    fs::remove_all(backup);
    fs::create_directories(backup);
    for (const char* name : {"lib", "manual"}) fs::rename(f.install / name, backup / name);
    fs::create_hard_link(f.install / "corvane", backup / "corvane");
    for (const char* name : {"lib", "manual"}) fs::rename(f.nuevo / name, f.install / name);
    if (program_swapped) fs::rename(f.nuevo / "corvane", f.install / "corvane");
    put(f.update / "instalacion_en_curso.txt",
        journal_of(f, "fuera lib\nfuera manual\ndentro lib\ndentro manual\n"));
}

// The bytes of every file below `root`, the update folder's own files (log,
// result, journal, record) apart: what must still be somewhere afterwards.
// A second name of a file (the old program's in the backup) counts once.
std::set<std::string> files_held(const fs::path& root, const fs::path& update) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && !e.is_symlink() && e.path().parent_path() != update)
            out.insert(read_file(e.path()));
    }
    return out;
}

// The line the install log gets when a link at `name` was set aside as `aside`.
std::string set_aside_line(const std::string& name, const std::string& aside) {
    return "Se apartó " + name +
           ": era un enlace, y Corvane no trabaja a través de enlaces en su carpeta de "
           "actualización; quedó como " +
           aside;
}

bool logged(const fs::path& update, const std::string& line) {
    const auto log = log_messages(update);
    return std::find(log.begin(), log.end(), line) != log.end();
}

// Takes every name a link at `path` could be set aside as.
void take_every_aside_name(const fs::path& path) {
    const std::string name = path.filename().string();
    for (int n = 1; n <= 100; ++n) {
        put(path.parent_path() /
                (n == 1 ? name + ".enlace" : name + ".enlace-" + std::to_string(n)),
            "ocupado");
    }
}

}  // namespace

// An undo puts a new entry back in one rename into the folder it came from.
// When that folder is gone, nothing can go back there: the new entries stay
// where they are rather than go into a folder made anew and deleted with it.
TEST(ApplyUpdate, AnUndoWhoseUnpackFolderIsGoneTakesNothingOut) {
    for (const bool undo_begun : {false, true}) {
        const std::string when = undo_begun ? "its undo cut short" : "the swap cut short";
        Fixture f;
        put(f.nuevo / "extra.txt", "traído por la versión nueva");
        cut_swap(f, /*program_swapped=*/false);
        fs::rename(f.nuevo / "extra.txt", f.install / "extra.txt");
        put(f.update / "instalacion_en_curso.txt",
            journal_of(f, std::string("fuera lib\nfuera manual\ndentro extra.txt\ndentro lib\n"
                                      "dentro manual\n") +
                              (undo_begun ? "deshacer\n" : "")));
        fs::remove_all(f.nuevo);
        const auto install_before = snapshot(f.install);
        const auto held_before = files_held(f.dir.path(), f.update);
        Recorder r;
        EXPECT_TRUE(corvane::apply_update_recover(f.install, r.hooks())) << when;
        EXPECT_EQ(snapshot(f.install), install_before) << when;
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.nuevo))) << when;
        for (const auto& [from, to] : r.renames)
            EXPECT_NE(to.parent_path(), f.nuevo) << when << ": " << from << " was moved there";
        const auto held = files_held(f.dir.path(), f.update);
        EXPECT_TRUE(std::includes(held.begin(), held.end(), held_before.begin(), held_before.end()))
            << when << ": a file was deleted";
    }
}

// The start's working places are its own, as the install's are: a link in
// one is set aside before a swap cut short is finished or undone, and
// nothing is done through it.
TEST(ApplyUpdate, TheStartSetsAsideLinksInItsWorkingPlacesNotFollowed) {
    struct Case {
        const char* name;
        bool to_folder;        // the link leads to a folder, else to a file
        bool program_swapped;  // the swap is finished, else undone
    };
    const Case cases[] = {
        {"respaldo", true, false},
        {"respaldo", true, true},
        {"nuevo", true, true},
        {"instalacion_en_curso.txt", false, false},
        {"instalados.txt", false, true},
        {"resultado.json", false, false},
        {"actualizacion.log", false, true},
        {"instalacion.bloqueo", false, false},
    };
    for (const Case& c : cases) {
        const std::string what =
            std::string(c.name) + (c.program_swapped ? ", finishing" : ", undoing");
        Fixture f;
        cut_swap(f, c.program_swapped);
        const fs::path users = f.dir.path() / "mis cosas";
        // What a backup or an unpack folder would hold, the user's own here.
        put(users / "lib" / "viejo.so", "mi biblioteca");
        put(users / "manual" / "ayuda.html", "mi manual");
        put(users / "corvane", "mi programa");
        put(users / "archivo.txt", "mis apuntes");
        const fs::path place = f.update / c.name;
        fs::remove_all(place);
        const fs::path target = c.to_folder ? users : users / "archivo.txt";
        fs::create_symlink(target, place);
        const auto users_before = snapshot(users);

        Recorder r;
        corvane::apply_update_recover(f.install, r.hooks());
        EXPECT_EQ(snapshot(users), users_before) << what;
        const fs::path aside = f.update / (std::string(c.name) + ".enlace");
        EXPECT_EQ(fs::is_symlink(aside) ? fs::read_symlink(aside) : fs::path(), target) << what;
        EXPECT_FALSE(fs::is_symlink(place)) << what;
        EXPECT_TRUE(logged(f.update, set_aside_line(c.name, aside.filename().string()))) << what;
    }
}

// An update folder that is a link, and where every name it could be set
// aside as is taken: the install writes nothing through it and refuses.
TEST(ApplyUpdate, AnInstallRefusesAnUpdateFolderLinkItCannotSetAside) {
    Fixture f;
    const fs::path users = f.dir.path() / "mis cosas";
    fs::rename(f.update, users);  // the downloaded version and an old backup go with it
    fs::create_directory_symlink(users, f.update);
    take_every_aside_name(f.update);
    const auto users_before = snapshot(users);
    const auto install_before = snapshot(f.install);

    Recorder r;
    const auto result = corvane::apply_update_run(f.args(), r.hooks());
    EXPECT_FALSE(result.value("ok", true)) << result.dump();
    EXPECT_EQ(result.value("error", ""),
              "la carpeta de actualización es un enlace y no se pudo apartar");
    EXPECT_EQ(snapshot(users), users_before);
    EXPECT_EQ(snapshot(f.install), install_before);
    EXPECT_TRUE(fs::is_symlink(f.update));
    EXPECT_TRUE(r.renames.empty());
}

// The lock file is opened before the links are set aside (at a start), or
// while one is still there (an install that could not set it aside): a link
// in its place never makes a file where it leads.
TEST(ApplyUpdate, ALinkAtTheLockFileMakesNoFileWhereItLeads) {
    for (const bool install : {false, true}) {
        const std::string what = install ? "an install" : "a start";
        Fixture f;
        const fs::path users = f.dir.path() / "mis cosas";
        put(users / "archivo.txt", "mis apuntes");
        const fs::path lock = f.update / "instalacion.bloqueo";
        fs::create_symlink(users / "candado", lock);
        if (install) take_every_aside_name(lock);
        const auto users_before = snapshot(users);

        Recorder r;
        if (install) {
            const auto result = corvane::apply_update_run(f.args(), r.hooks());
            EXPECT_FALSE(result.value("ok", true)) << result.dump();
            EXPECT_EQ(read_file(f.install / "corvane"), "programa viejo");
        } else {
            corvane::apply_update_recover(f.install, r.hooks());
        }
        EXPECT_EQ(snapshot(users), users_before) << what;
    }
}

// A start looks at the update folder without following a link: one leading
// to a folder that holds a journal and a backup is not worked in.
TEST(ApplyUpdate, TheStartDoesNotWorkInAnUpdateFolderThatIsALink) {
    for (const bool program_swapped : {false, true}) {
        const std::string what = program_swapped ? "finishing" : "undoing";
        Fixture f;
        cut_swap(f, program_swapped);
        const fs::path users = f.dir.path() / "mis cosas";
        fs::rename(f.update, users);
        fs::create_directory_symlink(users, f.update);
        const auto users_before = snapshot(users);
        const auto install_before = snapshot(f.install);

        Recorder r;
        EXPECT_FALSE(corvane::apply_update_recover(f.install, r.hooks())) << what;
        EXPECT_EQ(snapshot(users), users_before) << what;
        EXPECT_EQ(snapshot(f.install), install_before) << what;
        EXPECT_TRUE(r.renames.empty()) << what;
    }
}

// A link is set aside under the first free name: whatever a user, or an
// earlier set-aside, left under those names stays as it was.
TEST(ApplyUpdate, ALinkSetAsideNeverReplacesWhatHasItsName) {
    struct Case {
        const char* what;
        std::vector<std::string> taken;  // names already there, beside the update folder's own
        bool links;                      // they are links, else files
        std::string aside;               // where the new link goes
    };
    const Case cases[] = {
        {"an earlier link", {"respaldo.enlace"}, true, "respaldo.enlace-2"},
        {"a file", {"respaldo.enlace"}, false, "respaldo.enlace-2"},
        {"two earlier links", {"respaldo.enlace", "respaldo.enlace-2"}, true, "respaldo.enlace-3"},
    };
    for (const Case& c : cases) {
        Fixture f;
        const fs::path users = f.dir.path() / "mis cosas";
        put(users / "archivo.txt", "mis apuntes");
        for (const auto& name : c.taken) {
            if (c.links) {
                fs::create_symlink(f.dir.path() / ("antes " + name), f.update / name);
            } else {
                put(f.update / name, "mío: " + name);
            }
        }
        const auto update_before = snapshot(f.update);
        fs::remove_all(f.update / "respaldo");
        fs::create_directory_symlink(users, f.update / "respaldo");

        Recorder r;
        corvane::apply_update_recover(f.install, r.hooks());
        const auto update_after = snapshot(f.update);
        for (const auto& name : c.taken) {
            const auto it = update_after.find(name);
            EXPECT_EQ(it == update_after.end() ? "gone" : it->second, update_before.at(name))
                << c.what << ": " << name;
        }
        const fs::path aside = f.update / c.aside;
        EXPECT_EQ(fs::is_symlink(aside) ? fs::read_symlink(aside) : fs::path(), users) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.update / "respaldo"))) << c.what;
        EXPECT_TRUE(logged(f.update, set_aside_line("respaldo", c.aside))) << c.what;
    }
}

// With no swap cut short, a start still sets aside a link in the install's
// places and removes the temporary copies a rewrite cut short left; names
// that only look like those copies are not the program's and stay, and with
// nothing of its own there the start changes nothing at all.
TEST(ApplyUpdate, WithoutAJournalTheStartTidiesOnlyItsOwnLinksAndCopies) {
    const std::vector<std::string> lookalikes = {
        "resultado.json.crvn-tmp-Ab12C",  "resultado.json.crvn-tmp-Ab12Cd7",
        "resultado.json.crvn-tmp-Ab_2Cd", "otro.crvn-tmp-Ab12Cd",
        "respaldo.crvn-tmp-Ab12Cd",       "instalados.txt.crvn-tmp-",
        "Resultado.json.crvn-tmp-Ab12Cd", "resultado.json.crvn-tmp-Ab12Cd.txt",
    };
    struct Case {
        const char* what;
        bool link;                        // a link at "respaldo"
        std::vector<std::string> copies;  // temporary copies of the install's files
    };
    const Case cases[] = {
        {"a link", true, {}},
        {"copies",
         false,
         {"resultado.json.crvn-tmp-Ab12Cd", "instalacion_en_curso.txt.crvn-tmp-9zZ0aA",
          "instalados.txt.crvn-tmp-000000"}},
        {"a link and a copy", true, {"resultado.json.crvn-tmp-zzzzzz"}},
        {"neither", false, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        const fs::path users = f.dir.path() / "mis cosas";
        put(users / "archivo.txt", "mis apuntes");
        for (const auto& name : lookalikes) put(f.update / name, "mío");
        for (const auto& name : c.copies) put(f.update / name, "copia a medias");
        if (c.link) {
            fs::remove_all(f.update / "respaldo");
            fs::create_directory_symlink(users, f.update / "respaldo");
        }
        const auto update_before = snapshot(f.update);

        Recorder r;
        EXPECT_FALSE(corvane::apply_update_recover(f.install, r.hooks())) << c.what;
        for (const auto& name : c.copies)
            EXPECT_FALSE(fs::exists(f.update / name)) << c.what << ": " << name;
        for (const auto& name : lookalikes)
            EXPECT_EQ(read_file(f.update / name), "mío") << c.what << ": " << name;
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(f.update / "respaldo.enlace")) << c.what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.update / "respaldo"))) << c.what;
        }
        if (!c.link && c.copies.empty()) {
            EXPECT_EQ(snapshot(f.update), update_before) << c.what;
        }
    }
}
