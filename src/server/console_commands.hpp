// The host's console commands (help, list, say, kick, save, backup, stop).
#pragma once

#include "game/hub.hpp"

#include <chrono>
#include <functional>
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
// `later` set: the command's outcome comes after its hold of the lock,
// through the LaterReply it was given.
struct ConsoleReply {
    std::vector<std::string> lines;
    bool failed = false;
    bool stop = false;
    bool later = false;
};

// The end of a reply whose work is done off the lock (the disk work of
// "save"): its outcome line, which is on the console already, and whether it
// failed. Called once, on any thread.
using LaterReply = std::function<void(std::string line, bool failed)>;

// Runs one command under the hub's lock. `now` names the backup file. The
// lines of "save" and "backup" ("World saved: ", "Backup written: ", ...)
// are printed once the saver has done the disk work, not replied; a console
// that waits for them passes `later`, and "save" then sets reply.later.
ConsoleReply run_console_command(Hub& hub, const ConsoleCommand& command,
                                 std::chrono::system_clock::time_point now,
                                 const LaterReply& later = {});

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
