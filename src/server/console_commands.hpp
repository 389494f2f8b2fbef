// The host's console commands (help, list, say, kick, save, backup, stop).
#pragma once

#include "game/hub.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct ConsoleCommand {
    std::string name;  // lower case; empty for a blank line
    std::string argument;  // the rest of the line, outer white space trimmed
};

ConsoleCommand parse_console_command(std::string_view line);

// What the help command prints: one line for each command.
std::span<const std::string_view> console_help_lines();

// What a command printed, whether it failed (an unknown command, a usage
// error, no such player: the control client's exit status) and whether the
// host asked the server to stop (stopping takes the lock itself, so it
// happens after this command's hold).
struct ConsoleReply {
    std::vector<std::string> lines;
    bool failed = false;
    bool stop = false;
};

// Runs one command under the hub's lock. `now` names the backup file. The
// lines of "save" and "backup" ("World saved: ", "Backup written: ", ...)
// are printed once the saver has done the disk work, not replied.
ConsoleReply run_console_command(Hub& hub, const ConsoleCommand& command,
                                 std::chrono::system_clock::time_point now);

// How long a player has been connected, as list shows it: 42s, 3m 05s, 2h 07m.
std::string duration_text(std::chrono::seconds time);

// How many backups one second can name; past that "backup" fails rather
// than overwrite one.
inline constexpr unsigned max_backups_per_second = 100;

// The backup file for a moment: beside the world file, with the date and the
// time in its name (world.json at 2026-12-20 14:03:07 UTC gives
// world-2026-12-20-140307.json); the second one of that second gets
// world-2026-12-20-140307-2.json, and so on.
std::filesystem::path backup_path_for(const std::filesystem::path& world,
                                      std::chrono::system_clock::time_point now,
                                      unsigned copy = 1);

}  // namespace tessaly
