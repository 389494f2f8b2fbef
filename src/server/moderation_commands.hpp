// The community's console commands: mute, unmute, tell, whitelist, the stop
// with a warning, and the times of bans and mutes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/console_commands.hpp"

namespace tessaly {

struct RunningServer;

// What a whitelist command did to the configuration file, off the hub's
// lock: the lines to reply, whether it failed, and the file read back.
struct WhitelistWrite {
    std::vector<std::string> lines;
    bool failed = false;
    std::shared_ptr<const RereadConfig> reread;  // set once the file was written
};

// The disk work of "whitelist" (the file read, changed and written) and of
// "reload" (the text it read remembered), off the hub's lock.
void prepare_moderation_command(ConsoleCommand& command, const RunningServer* running);

// The commands of the console's table that live here.
void run_mute(CommandRun& run);
void run_unmute(CommandRun& run);
void run_tell(CommandRun& run);
void run_whitelist(CommandRun& run);
// "stop SECONDS [REASON]" and "stop cancel".
void run_stop_later(CommandRun& run);

// A duration ("30s", "10m", "2h", "7d") as the first word of `rest`: taken
// off it, with the rest trimmed. Nothing, and `rest` unchanged, otherwise.
std::optional<std::chrono::seconds> take_duration(std::string_view& rest);

// " for 2h 00m, until 2026-12-21 14:03:07 UTC" for a ban's or mute's end as
// the bans file keeps it (now: when it is shown); empty without one.
std::string until_note(const std::string& until, std::chrono::system_clock::time_point now);

}  // namespace tessaly
