// What the install step's tests share: an installation with a downloaded new
// version beside it, hooks that record what the step asks of the system, and
// views of folders and of the install log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "updater/apply_update.h"

namespace corvane::test {

namespace fs = std::filesystem;

// Every entry below `root` with what it holds (file bytes, link target, or
// "<dir>") and its permission bits; the update folder itself is left out, as
// the step writes its log and result there.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->path().filename() == "actualizacion" &&
            it->path().parent_path().filename() == "data") {
            it.disable_recursion_pending();
            continue;
        }
        const auto st = it->symlink_status();
        std::string what;
        if (fs::is_symlink(st)) {
            what = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            what = "<dir>";
        } else {
            what = "file:" + read_file(it->path());
        }
        what += " mode:" + std::to_string(static_cast<unsigned>(st.permissions()));
        out[rel] = what;
    }
    return out;
}

inline void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
}

// An installation and a downloaded new version beside it, as the download
// job leaves them.
struct Fixture {
    TempDir dir;
    fs::path install = dir.path() / "app";
    fs::path update = install / "data" / "actualizacion";
    fs::path nuevo = update / "nuevo";

    Fixture() {
        put(install / "corvane", "programa viejo");
        fs::permissions(install / "corvane", fs::perms(0755));
        put(install / "lib" / "viejo.so", "lib vieja");
        put(install / "manual" / "ayuda.html", "ayuda vieja");
        put(install / "solo_en_la_vieja.txt", "se va");
        put(install / "data" / "corvane.ini", "[general]\n");
        put(install / "Data" / "otra.txt", "mayúsculas");
        put(install / "TOOLS" / "herramienta", "h");
        put(install / "notas_personales.txt", "mis notas");
        put(nuevo / "corvane", "programa nuevo");
        put(nuevo / "lib" / "nuevo.so", "lib nueva");
        put(nuevo / "manual" / "ayuda.html", "ayuda nueva");
        put(nuevo / "data" / "evil.txt", "pisaría los datos");
        put(nuevo / "tools" / "otra", "no se instala");
        put(nuevo / "Notas_Personales.txt", "notas del paquete");
        // Left by an earlier install that could not finish: old files of the program.
        put(update / "respaldo" / "manual" / "ayuda.html", "ayuda más vieja");
    }

    ApplyUpdateArgs args() const {
        ApplyUpdateArgs a;
        a.package = nuevo;
        a.install_folder = install;
        a.version = "1.2.3";
        a.from_version = "0.10.45";
        return a;
    }
};

// Records what the step asks of the system; renames are real unless `fail`
// says otherwise for that call.
struct Recorder {
    std::vector<std::pair<fs::path, fs::path>> renames;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> waits;
    struct Spawn {
        fs::path exe;
        std::vector<std::string> args;
        fs::path cwd;
    };
    std::vector<Spawn> spawns;
    std::function<std::error_code(const fs::path&, const fs::path&)> fail;
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
        std::chrono::nanoseconds(123456700);

    InstallHooks hooks() {
        InstallHooks h;
        h.rename = [this](const fs::path& from, const fs::path& to) {
            renames.emplace_back(from, to);
            if (fail) {
                if (auto ec = fail(from, to)) return ec;
            }
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        };
        h.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        h.wait_pid = [this](std::uint32_t pid, std::chrono::milliseconds limit) {
            waits.emplace_back(pid, limit);
        };
        h.spawn = [this](const fs::path& exe, const std::vector<std::string>& args,
                         const fs::path& cwd) {
            spawns.push_back({exe, args, cwd});
            return corvane::SpawnResult{true, 4242, {}};
        };
        h.now = [this] { return now; };
        return h;
    }
};

inline std::vector<std::string> log_messages(const fs::path& update) {
    std::vector<std::string> out;
    const std::string text = read_file(update / "actualizacion.log");
    const std::regex line(R"((\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}) (.*))");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::smatch m;
        const std::string l = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        out.push_back(m.size() > 2 ? m[2].str() : l);
        start = end + 1;
    }
    return out;
}

inline std::error_code errc(std::errc e) {
    return std::make_error_code(e);
}

}  // namespace corvane::test
