// The world's dated copies, kept in a folder of their own beside the world
// file, and the removal of the oldest of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/world_writer.hpp"

namespace tessaly {

// How many backups one second can name; past that a backup fails rather
// than overwrite one.
inline constexpr unsigned max_backups_per_second = 100;

// The folder of the backups: "backups" beside the world file.
std::filesystem::path backups_folder(const std::filesystem::path& world);

// The backup file for a moment: in backups_folder, with the date and the
// time (UTC) in its name (world.json at 2026-12-20 14:03:07 gives
// backups/world-2026-12-20-140307.json); the second one of that second gets
// world-2026-12-20-140307-2.json, and so on.
std::filesystem::path backup_path_for(const std::filesystem::path& world,
                                      std::chrono::system_clock::time_point now, unsigned copy = 1);

// Where a file name stands among the backups of `world`: its stamp
// ("2026-12-20-140307") and copy number; nothing for any other name.
struct BackupName {
    std::string stamp;
    unsigned copy = 1;
    auto operator<=>(const BackupName&) const = default;
};
std::optional<BackupName> backup_name_of(const std::filesystem::path& world,
                                         std::string_view file_name);

// The backups of `world` in its folder beyond the newest `kept` (none when
// kept is 0: every one is kept), oldest first. Only regular files named as
// this world's backups count; `spared` never is one of them. Empty with the
// reason in `error` when the folder cannot be listed.
std::vector<std::filesystem::path> backups_beyond(const std::filesystem::path& world,
                                                  std::uint32_t kept,
                                                  const std::filesystem::path& spared,
                                                  std::string& error);

// What a backup must leave free on the world's disk besides twice the
// world's size, so that the world's own save always has its room.
inline constexpr std::uintmax_t save_room_margin = std::uintmax_t(16) << 20;

// The bytes this user may still write on the filesystem holding `path`;
// nothing when that cannot be read.
using FreeSpace = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
std::optional<std::uintmax_t> free_space(const std::filesystem::path& path);

struct BackupOutcome {
    std::optional<std::filesystem::path> written;  // nothing: the backup failed or was skipped
    bool skipped = false;                          // it would have taken the save's room
    std::string error;                             // why it failed or was skipped
    std::vector<std::filesystem::path> removed;    // older backups removed after it
    std::string removal_error;                     // an older one that could not be removed
};

// Writes a dated copy of `world` (backup_path_for; the folder is created
// when needed), flushed to the disk, never replacing a file; then, and only
// when it was written, removes the backups beyond the newest `kept`. On the
// world's own disk it is skipped when it would leave less free (as `free`
// reads it) than twice the world's size and save_room_margin.
BackupOutcome write_backup(const WorldSnapshot& world, const std::filesystem::path& world_path,
                           std::chrono::system_clock::time_point now, std::uint32_t kept,
                           const FreeSpace& free = free_space);

// The size of a world file or backup; nothing when it cannot be read.
std::optional<std::uintmax_t> file_bytes(const std::filesystem::path& path);

// Prints it: "Backup written: PATH" (and a warning for an older one that
// could not be removed), or the warning "Backup failed (...)" or "Backup
// skipped (...)" on standard error.
void report_backup(const BackupOutcome& outcome);

}  // namespace tessaly
