// The host's console commands: their one table (console_commands()), the
// parsing of a line and its run under the hub's lock.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game/hub.hpp"
#include "protocol/time_text.hpp"

namespace tessaly {

struct RunningServer;
struct RereadConfig;
struct WhitelistWrite;

struct ConsoleCommand {
    std::string name;                            // lower case; empty for a blank line
    std::string argument;                        // the rest of the line, outer white space trimmed
    std::shared_ptr<const RereadConfig> reread;  // reload's file, read by prepare_console_command
    std::shared_ptr<const WhitelistWrite> whitelist;  // a whitelist command's write, done there too
};

ConsoleCommand parse_console_command(std::string_view line);

// The line as the log keeps it: a whitelist command's password is not
// written out ("whitelist add Bob ***").
std::string logged_line(std::string_view line);

// A plain `stop`: the server ends once it has run. A countdown's start or
// cancel is a command like any other.
bool stops_now(const ConsoleCommand& command);

// The disk work a command needs before it runs under the hub's lock (the
// configuration file that reload reads); call it off the lock, on the
// thread that reads the commands. A command not prepared does it under the lock.
void prepare_console_command(ConsoleCommand& command, const RunningServer* running);

// What the help command prints: one line for each form of each command.
const std::vector<std::string>& console_help_lines();

// What a command printed, whether it failed (an unknown command, a usage
// error, no such player: the control client's exit status) and whether the
// host asked the server to stop (stopping takes the lock itself, so it
// happens after this command's hold).
// `later` set: the command's outcome comes after its hold of the lock,
// through the LaterReply it was given. `looks_only`: the command changed
// nothing (its entry's looks_only), so a log need not keep its reply.
struct ConsoleReply {
    std::vector<std::string> lines;
    bool failed = false;
    bool stop = false;
    bool later = false;
    bool looks_only = false;
};

// The end of a reply whose work is done off the lock (the disk work of
// "save", a ban's bans file): its outcome line, which is on the console
// already (empty when there is nothing more to say), and whether it failed.
// Called once, on any thread.
// The console's words: blanks are space, tab, CR and LF; `trim` takes them
// off both ends; `first_word` splits off the first word, the rest trimmed.
bool is_console_space(char c);
std::string_view trim(std::string_view s);
std::pair<std::string_view, std::string_view> first_word(std::string_view text);
// "#PID": a player by id, as kick, ban and mute take it, never a name.
bool is_pid_word(std::string_view word);

using LaterReply = std::function<void(std::string line, bool failed)>;

// Sets `reply.later` so that a console that waits (`later`) hears the end
// only once the bans file durably holds the change just made.
void end_when_bans_written(Hub& hub, const LaterReply& later, ConsoleReply& reply);

// One command's run under the hub's lock: what it reads, and its reply.
struct CommandRun {
    Hub& hub;
    const ConsoleCommand& command;
    std::chrono::system_clock::time_point now;
    RunningServer* running;
    const LaterReply& later;
    ConsoleReply& reply;
};

// How a command is written and what help says of it.
struct CommandForm {
    std::string_view usage;
    std::string_view help;
};

// The console's commands: every console, the help, the ops' chat and the
// manual page read this one table.
struct ConsoleCommandEntry {
    std::string_view name;
    std::array<CommandForm, 2> forms;  // the second is empty for a command of one form
    void (*run)(CommandRun&);
    bool looks_only;  // changes nothing, so a log need not keep its reply
    bool ops_may;     // an op's "/" chat may run it
};

std::span<const ConsoleCommandEntry> console_commands();

// The entry of that (lower case) name; null for none.
const ConsoleCommandEntry* find_console_command(std::string_view name);

// Runs one command under the hub's lock. `now` names the backup file. The
// lines of "save" and "backup" ("World saved: ", "Backup written: ", ...)
// are printed once the saver has done the disk work, not replied; a console
// that waits for them passes `later`, and "save" then sets reply.later. So do
// ban, ban-ip and unban, whose reply ends once the bans file is written.
// `running` serves reload and status (without it they fail) and says how
// many backups to keep.
ConsoleReply run_console_command(Hub& hub, const ConsoleCommand& command,
                                 std::chrono::system_clock::time_point now,
                                 RunningServer* running = nullptr, const LaterReply& later = {});

}  // namespace tessaly
