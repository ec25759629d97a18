// The updater's services that start-up uses: the update folder, the time of
// the last check, the clean-up of the installer copy and the wait for a
// previous process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Set by the interface's "actualizar" action; the update action thread takes
// it and checks for an update.
inline std::atomic<bool> UpdateCheckRequested{false};

// `program_folder`/"data"/"actualizacion", created with its parents on every
// call (a failure is ignored). A link found there is set aside first, as
// updater_set_aside_link does, and said so in the install log.
std::filesystem::path updater_data_dir(const std::filesystem::path& program_folder);

// What became of a link found where the updater keeps one of its own files
// or folders.
struct LinkSetAside {
    bool was_link = false;
    std::filesystem::path aside;  // its new path; empty when it could not be moved
    std::string error;            // why it could not be moved
};

// The updater's own files and folders are never worked through a link: one
// found at `path` is renamed, itself, to the first free "<name>.enlace",
// "<name>.enlace-2", … beside it. Nothing happens when `path` is no link.
LinkSetAside updater_set_aside_link(const std::filesystem::path& path);

// The install log's line for a link set aside: where it went, or why it
// could not go.
std::string updater_set_aside_text(const LinkSetAside& r, const std::filesystem::path& path);

// The file of the update folder that holds the time of the last check.
inline constexpr std::string_view kLastCheckFileName = "ultima_busqueda.txt";

// Unix seconds of the last update check, from "ultima_busqueda.txt" in
// `update_folder`: white space around it is ignored, an optional "+" and
// digits only. 0 when missing, unreadable, not UTF-8, empty, not a number, or
// beyond 64 bits.
std::uint64_t updater_read_last_check(const std::filesystem::path& update_folder);

// The clean-up thread's body: up to 10 attempts, each after `pause`, to delete
// the file at `path`; stops after the first success. Failures are silent.
void updater_remove_old_exe(const std::filesystem::path& path,
                            std::chrono::milliseconds pause = std::chrono::seconds(3));

// Waits for process `pid` to end, at most `limit`; 0 returns at once, as does
// a process that is already gone. Failures are silent.
void wait_for_pid(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace corvane
