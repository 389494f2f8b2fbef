/*
 * Carries out the console commands that mute, unmute, message a player, edit the whitelist or stop
 * the server after a countdown. The work has two stages: prepare_moderation_command reads and
 * writes the configuration file without touching the hub and leaves its result in the command,
 * then the run functions act on the hub and fill the reply. Preparation must come first, or a
 * whitelist change is answered with the usage line. The configuration text last read or written is
 * shared under a mutex, which is how an edit made outside the server is noticed.
 */
#include "server/moderation_commands.hpp"

#include <utility>

#include "config/whitelist_edit.hpp"
#include "disk/bans_file.hpp"
#include "disk/config_file_io.hpp"
#include "game/admission.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/console.hpp"
#include "protocol/time_text.hpp"
#include "protocol/unicode.hpp"
#include "server/running_server.hpp"
#include "server/stop_countdown.hpp"

namespace tessaly {

namespace {

using Clock = std::chrono::system_clock;

// Returns nothing, so that a command can report and leave in one statement: return fail(...).
// Lines already in the reply stay.
void fail(ConsoleReply& reply, std::string line) {
    reply.lines.push_back(std::move(line));
    reply.failed = true;
}

// The name a command means: a player in the game ("#PID" or their name in
// any case), else the word as a name would be shown.
struct Named {
    // As shown in replies.
    std::string name;
    // The lowercase form, under which mutes are stored and looked up.
    std::string key;
};
// Falling back to the word itself lets a command reach someone who is not in the game. An absent
// "Ann" gives the name "Ann" and the key "ann"; a longer word is cut to max_name_scalars.
Named named(const Hub& hub, std::string_view word) {
    if (const Player* player = hub.find_player_for(word)) return {player->name, player->name_key};
    std::string name(first_scalars(word, max_name_scalars));
    std::string key = to_lower_full(name);
    return {std::move(name), std::move(key)};
}

// The argument is taken apart from the left: the name, then a duration if the next word is one,
// then the remainder as the reason.
void mute(Hub& hub, std::string_view argument, Clock::time_point now, ConsoleReply& reply) {
    auto [word, rest] = first_word(argument);
    if (word.empty() || !is_valid_utf8(argument))
        return fail(reply, "Usage: mute NAME [DURATION] [REASON]");
    NameBan entry;
    entry.at = ban_time_text(now);
    // On success this also removes the duration from `rest`, so the reason must be read after it.
    if (const auto span = take_duration(rest)) entry.until = ban_time_text(now + *span);
    entry.reason = std::string(rest);
    // Without this test a "#PID" that matches nobody would fall through named() and be muted as if
    // it were a name.
    if (is_pid_word(word) && !hub.find_player_for(word))
        return fail(reply, "No player named " + console_safe(word) + " is in the game");
    const Named who = named(hub, word);
    entry.name = who.name;
    std::string line = "Muted " + console_safe(who.name) + until_note(entry.until, now);
    if (!entry.reason.empty()) line += ": " + console_safe(entry.reason);
    reply.lines.push_back(std::move(line));
    // Composed before the entry is moved into the hub, since its reason and end are no longer
    // usable afterwards.
    const std::string muted_message = muted_text(entry.reason, entry.until, now);
    // The mute is stored whether or not the person is in the game; only a player handed back here
    // is told.
    if (const Player* player = hub.mute_name(who.key, std::move(entry)))
        hub.tell(player->pid, muted_message);
}

void unmute(Hub& hub, std::string_view argument, ConsoleReply& reply) {
    // The whole argument is the name here, as nothing may follow it.
    if (argument.empty() || !is_valid_utf8(argument)) return fail(reply, "Usage: unmute NAME");
    const Named who = named(hub, argument);
    const auto found = hub.bans().mutes.find(who.key);
    if (found == hub.bans().mutes.end())
        return fail(reply, console_safe(argument) + " is not muted");
    // Shows the name stored with the mute, not the word typed. It is read before unmute_name,
    // after which `found` may no longer point to an entry.
    reply.lines.push_back("Unmuted " + console_safe(found->second.name));
    hub.unmute_name(who.key);
}

void tell(Hub& hub, std::string_view argument, ConsoleReply& reply) {
    const auto [word, text] = first_word(argument);
    // An empty text also covers a missing name, so one test serves both.
    if (text.empty() || !is_valid_utf8(argument)) return fail(reply, "Usage: tell NAME TEXT");
    // Looked up directly and not through named(): a message needs a player who is in the game.
    const Player* player = hub.find_player_for(word);
    if (!player) return fail(reply, "No player named " + console_safe(word) + " is in the game");
    hub.tell(player->pid, std::string(text));
    // Logged as every command's reply is (the op's line stands for an op's).
    reply.lines.push_back("[to " + console_safe(player->name) + "] " + console_safe(text));
}

void stop_later(Hub& hub, std::string_view argument, RunningServer* running, ConsoleReply& reply) {
    if (!running || !running->stop_countdown) return fail(reply, "Not available here");
    StopCountdown& countdown = *running->stop_countdown;
    auto [word, reason] = first_word(argument);
    if (word == "cancel") {
        if (!countdown.cancel(hub)) return fail(reply, "No stop is counting down");
        reply.lines.push_back("Stop cancelled");
        return;
    }
    // Digits only: "90" goes 0, 9, 90, while a sign or a letter sets -1. Testing the limit before
    // each multiplication ends a long run of digits early, before the value can overflow. An empty
    // word leaves 0, which is refused below along with a typed 0.
    std::int64_t seconds = 0;
    for (char c : word) {
        if (c < '0' || c > '9' || seconds > longest_duration.count()) {
            seconds = -1;
            break;
        }
        seconds = seconds * 10 + (c - '0');
    }
    if (seconds <= 0 || seconds > longest_duration.count() || !is_valid_utf8(reason))
        return fail(reply, "Usage: stop [SECONDS [REASON] | cancel]");
    countdown.start(hub, std::chrono::seconds(seconds), std::string(reason));
    reply.lines.push_back("Stopping in " + std::to_string(seconds) +
                          " s (stop cancel ends the countdown)");
}

// Answers "list" from the configuration in force; for a change it only reports what
// write_whitelist has already done to the file.
void whitelist(Hub& hub, const ConsoleCommand& command, RunningServer* running,
               ConsoleReply& reply) {
    const auto [word, rest] = first_word(command.argument);
    if (word == "list") {
        if (!running) return fail(reply, "Not available here");
        // The password is bound by the loop but deliberately kept out of the reply.
        for (const auto& [name, password] : running->config.whitelist)
            reply.lines.push_back("  " + console_safe(name));
        const auto count = running->config.whitelist.size();
        reply.lines.push_back(std::to_string(count) + (count == 1 ? " name" : " names") +
                              " on the whitelist");
        return;
    }
    // Empty when preparation had no running server to work with.
    if (!command.whitelist)
        return fail(
            reply,
            "Usage: whitelist add NAME PASSWORD | remove NAME | list | password NAME PASSWORD");
    reply.lines = command.whitelist->lines;
    reply.failed = command.whitelist->failed;
    // In force at once, as a reload of the file just written.
    if (command.whitelist->reread && running) {
        ConsoleReply reloaded;
        reload_config(hub, *running, *command.whitelist->reread, reloaded);
        // A successful reload's first line is skipped, because the lines about the edit already
        // open the reply; this relies on such a reload giving at least one line. A failed one is
        // shown whole.
        reply.lines.insert(reply.lines.end(), reloaded.lines.begin() + (reloaded.failed ? 0 : 1),
                           reloaded.lines.end());
        // Either failure marks the reply. If only the reload failed, the file has still been
        // changed.
        reply.failed = reply.failed || reloaded.failed;
    }
}

// Reads, changes and writes the file; `usage` when the line is no change.
std::shared_ptr<const WhitelistWrite> write_whitelist(const ConsoleCommand& command,
                                                      const RunningServer& running) {
    auto done = std::make_shared<WhitelistWrite>();
    // A refusal leaves `reread` empty, so that no reload follows it.
    const auto refuse = [&](std::string line) {
        done->lines.push_back(std::move(line));
        done->failed = true;
        return done;
    };
    // "add ann two words" splits into "add", "ann" and the password "two words".
    const auto [word, rest] = first_word(command.argument);
    const auto [name, password] = first_word(rest);
    // Adding and changing a password need one, while removing must have none: "remove ann x" gets
    // the usage line.
    WhitelistChange change{};
    if (word == "add" && !password.empty())
        change = WhitelistChange::add;
    else if (word == "password" && !password.empty())
        change = WhitelistChange::password;
    else if (word == "remove" && !name.empty() && password.empty())
        change = WhitelistChange::remove;
    else
        return refuse(
            "Usage: whitelist add NAME PASSWORD | remove NAME | list | password NAME PASSWORD");
    if (!is_valid_utf8(command.argument)) return refuse("The name and password must be UTF-8 text");
    // A name that comes back shorter was over the limit. It is refused, not cut, so that the file
    // never gets a name other than the one typed.
    if (first_scalars(name, max_name_scalars).size() != name.size())
        return refuse("A name has at most 16 characters");

    const std::string path = config_file_path(running.config_env);
    const std::string not_changed = " \u2013 the whitelist is unchanged";
    // Held from the read to the return, so that another whitelist command or a reload's
    // preparation cannot come between reading the file and replacing it.
    std::lock_guard lock(running.config_text->mutex);
    auto read = read_config_file(path);
    if (std::holds_alternative<ConfigFileMissing>(read))
        return refuse(path + " does not exist" + not_changed);
    if (auto* unreadable = std::get_if<ConfigFileUnreadable>(&read))
        return refuse(path + " could not be read (" + unreadable->reason + ")" + not_changed);
    const std::string& text = std::get<std::string>(read);
    // Refuses when the file differs from the text last seen, as the reload after the write would
    // also put those outside edits into force. With no text recorded there is nothing to compare
    // and the edit goes ahead.
    if (running.config_text->text && *running.config_text->text != text)
        return refuse(
            path +
            " has changed since the server read it (reload it first, or edit the whitelist there)" +
            not_changed);
    EditedConfig edited = edit_whitelist(text, change, name, password);
    if (!edited.text) return refuse(path + " " + console_safe(edited.error) + not_changed);
    if (auto error = replace_config_file(path, *edited.text))
        return refuse(path + " could not be written (" + *error + ")" + not_changed);
    // Recorded only once the write has succeeded, so that the next whitelist command does not take
    // this edit for an outside one.
    running.config_text->text = *edited.text;
    const std::string shown = console_safe(name);
    done->lines.push_back(
        change == WhitelistChange::add      ? "Added " + shown + " to the whitelist in " + path
        : change == WhitelistChange::remove ? "Removed " + shown + " from the whitelist in " + path
                                            : "Changed the password of " + shown + " in " + path);
    // Read while the lock is still held, so it sees the file as just written. run_whitelist
    // applies it later, when it has the hub.
    done->reread = std::make_shared<const RereadConfig>(reread_for_reload(running.config_env));
    return done;
}

}  // namespace

// Moves `rest` past the duration only when its first word is one; otherwise `rest` is untouched
// and that word stays part of the reason.
std::optional<std::chrono::seconds> take_duration(std::string_view& rest) {
    const auto [word, after] = first_word(rest);
    const auto span = parse_duration(word);
    if (span) rest = after;
    return span;
}

// Empty when `until` holds no readable time, so a mute without an end gets no note. The time left
// is rounded up: 59.2 seconds count as 60.
std::string until_note(const std::string& until, Clock::time_point now) {
    const auto end = parse_ban_time(until);
    if (!end) return {};
    return " for " + duration_text(std::chrono::ceil<std::chrono::seconds>(*end - now)) +
           ", until " + moment_text(*end);
}

// Does nothing without a running server, and skips "whitelist list", which needs no file.
void prepare_moderation_command(ConsoleCommand& command, const RunningServer* running) {
    if (!running) return;
    if (command.name == "whitelist" && first_word(command.argument).first != "list") {
        command.whitelist = write_whitelist(command, *running);
    } else if (command.name == "reload") {
        // What reload read is what a later whitelist command expects to find.
        std::lock_guard lock(running->config_text->mutex);
        auto read = read_config_file(config_file_path(running->config_env));
        // A failed read leaves the earlier text as the one expected.
        if (auto* text = std::get_if<std::string>(&read))
            running->config_text->text = std::move(*text);
    }
}

void run_mute(CommandRun& run) {
    mute(run.hub, run.command.argument, run.now, run.reply);
    // Answered once bans.json holds it, as a ban is.
    if (!run.reply.failed) end_when_bans_written(run.hub, run.later, run.reply);
}

// The lifted mute has to reach the same file, so the answer waits for it too; after a refusal
// nothing has changed and the reply stands as it is.
void run_unmute(CommandRun& run) {
    unmute(run.hub, run.command.argument, run.reply);
    if (!run.reply.failed) end_when_bans_written(run.hub, run.later, run.reply);
}

void run_tell(CommandRun& run) {
    tell(run.hub, run.command.argument, run.reply);
}

// Expects prepare_moderation_command to have handled this command already.
void run_whitelist(CommandRun& run) {
    whitelist(run.hub, run.command, run.running, run.reply);
}

void run_stop_later(CommandRun& run) {
    stop_later(run.hub, run.command.argument, run.running, run.reply);
}

}  // namespace tessaly
