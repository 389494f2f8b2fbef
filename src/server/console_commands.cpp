/*
 * Turns a line typed at a console into work on the hub and a reply. parse_console_command splits
 * off the command's name, prepare_console_command does the reading that needs no hub, and
 * run_console_command finds the name in the command table and calls its handler with a CommandRun.
 * Handlers add lines to the shared reply and mark it failed on bad input. Where the outcome hangs
 * on a write to disk, they set reply.later and the closing text arrives through the LaterReply
 * callback. The help text is built from the same table.
 */
#include "server/console_commands.hpp"

#include <algorithm>
#include <utility>

#include "disk/bans_file.hpp"
#include "disk/world_backups.hpp"
#include "disk/world_saver.hpp"
#include "protocol/address_range.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/console.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/unicode.hpp"
#include "server/moderation_commands.hpp"
#include "server/running_server.hpp"

namespace tessaly {

// Only ASCII blanks count. Bytes of a multi-byte UTF-8 character are all 0x80 or above, so
// splitting at these blanks cannot cut a character in two.
bool is_console_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the same text, so it lives only as long as the caller's string.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_console_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_console_space(s.back())) s.remove_suffix(1);
    return s;
}

// Expects text without leading blanks, since one would give an empty first word. "add  NAME
// PASSWORD" gives "add" and "NAME PASSWORD"; a lone word gives an empty rest.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && !is_console_space(text[end])) ++end;
    return {text.substr(0, end), trim(text.substr(end))};
}

// At least one digit must follow the sign: "#7" is a pid word, "#" and "#7a" are not. Whether such
// a player exists is for the caller to find out.
bool is_pid_word(std::string_view word) {
    return word.size() > 1 && word.front() == '#' &&
           std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

std::string number_text(double d) {
    std::string out;
    append_number(out, d);
    return out;
}

void list_players(const Hub& hub, ConsoleReply& reply) {
    // Players' joining times are on the steady clock, so setting the machine's wall clock does not
    // change how long they appear to have been connected.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [pid, player] : hub.players()) {
        const auto connected = std::chrono::floor<std::chrono::seconds>(now - player.joined);
        reply.lines.push_back("  " + std::to_string(pid) + "  " + console_safe(player.name) + "  " +
                              console_safe(player.d) + "  " + number_text(player.x) + " " +
                              number_text(player.y) + " " + number_text(player.z) + "  from " +
                              console_safe(player.address) + " for " + duration_text(connected));
    }
    const auto count = hub.players().size();
    reply.lines.push_back(std::to_string(count) + (count == 1 ? " player" : " players") +
                          " in the game");
}

void kick(Hub& hub, std::string_view argument, ConsoleReply& reply) {
    if (argument.empty() || !is_valid_utf8(argument)) {
        reply.lines.push_back("Usage: kick NAME|#PID [REASON]");
        reply.failed = true;
        return;
    }
    // Names may hold spaces: a whole argument that names a player is that
    // player, kicked without a reason; otherwise the first word names them.
    std::string_view who = argument;
    std::string_view reason;
    if (!hub.find_player_for(argument)) {
        const auto end = std::find_if(argument.begin(), argument.end(), is_console_space);
        who = argument.substr(0, static_cast<std::size_t>(end - argument.begin()));
        // who is the start of argument, so its size is where the rest begins. A lone word leaves
        // the reason empty.
        reason = trim(argument.substr(who.size()));
    }
    // The lookup above only settled where the name ends; the hub looks the player up again from
    // who, and a null answer means nobody matched.
    if (const Player* kicked = hub.kick(who, reason)) {
        std::string line =
            "Kicked " + console_safe(kicked->name) + " (" + std::to_string(kicked->pid) + ")";
        if (!reason.empty()) line += ": " + console_safe(reason);
        reply.lines.push_back(std::move(line));
    } else {
        reply.lines.push_back("No player named " + console_safe(who) + " is in the game");
        reply.failed = true;
    }
}

std::string banned_line(std::string_view who, std::string_view reason) {
    std::string line = "Banned " + console_safe(who);
    if (!reason.empty()) line += ": " + console_safe(reason);
    return line;
}

// A null player adds no line, so callers can pass on the hub's answer to a ban as it comes.
void add_kicked(const Player* kicked, ConsoleReply& reply) {
    if (kicked)
        reply.lines.push_back("Kicked " + console_safe(kicked->name) + " (" +
                              std::to_string(kicked->pid) + ")");
}

// NAME is the whole argument when a player of that name is in the game,
// else its first word (a name, or "#PID" of a player); the rest is the reason.
void ban(Hub& hub, std::string_view argument, std::chrono::system_clock::time_point now,
         const LaterReply& later, ConsoleReply& reply) {
    if (argument.empty() || !is_valid_utf8(argument)) {
        reply.lines.push_back("Usage: ban NAME [REASON]");
        reply.failed = true;
        return;
    }
    NameBan entry;
    // The start and the end of the ban are both reckoned from the same now, so a timed ban lasts
    // exactly its span.
    entry.at = ban_time_text(now);
    const Player* player = hub.find_player_for(argument);
    // Finding a player is not enough to take the whole argument as a name, because "#7" may find
    // one too. Only a match on the lower-cased name skips the split, and then the ban has no end
    // and no reason.
    if (!player || player->name_key != to_lower_full(argument)) {
        auto [word, reason] = first_word(argument);
        // take_duration runs before the reason is copied, so the stored reason is what it leaves
        // of the text.
        if (const auto span = take_duration(reason)) entry.until = ban_time_text(now + *span);
        entry.reason = std::string(reason);
        player = hub.find_player_for(word);
        // A pid that matches nobody is an error. Without this check "#99" would go on to be banned
        // as a name.
        if (!player && is_pid_word(word)) {
            reply.lines.push_back("No player named " + console_safe(word) + " is in the game");
            reply.failed = true;
            return;
        }
        // Someone not in the game can be banned too. The word is cut to the longest name length,
        // and unban cuts its argument the same way, so the same long word leads to the same key.
        if (!player) entry.name = std::string(first_scalars(word, max_name_scalars));
    }
    // A player who was found is banned under their full name, even when the operator typed a pid.
    if (player) entry.name = player->name;
    const std::string key = player ? player->name_key : to_lower_full(entry.name);
    // The line is built before ban_name, because entry is moved from there.
    reply.lines.push_back(banned_line(entry.name + until_note(entry.until, now), entry.reason));
    add_kicked(hub.ban_name(key, std::move(entry)), reply);
    end_when_bans_written(hub, later, reply);
}

// What ban-ip and unban take: a network, or one address (a /32 or /128 is one).
struct IpTarget {
    std::string key;
    bool network = false;
};
std::optional<IpTarget> ip_target(std::string_view text) {
    // Networks are tried first; text that is no network for the bans list falls through to the
    // single-address reading below.
    if (auto network = ban_network_key(text)) return IpTarget{std::move(*network), true};
    const auto slash = text.find('/');
    // The address below is read from the part before the slash alone, so a bad prefix length has
    // to be refused here or "ADDRESS/x" would pass as the plain address.
    if (slash != std::string_view::npos && !parse_address_range(text)) return std::nullopt;
    // Without a slash the position is npos, and substr then takes the whole text.
    if (auto address = ban_address_key(text.substr(0, slash))) return IpTarget{std::move(*address)};
    return std::nullopt;
}

void ban_ip(Hub& hub, std::string_view argument, std::chrono::system_clock::time_point now,
            const LaterReply& later, ConsoleReply& reply) {
    auto [address, reason] = first_word(argument);
    const auto target = ip_target(address);
    // The reason is checked here along with the target, before anything is stored or anyone is
    // kicked.
    if (!target || !is_valid_utf8(reason)) {
        const bool slash = address.find('/') != std::string_view::npos;
        // A good plain address gets here only because its reason is not valid UTF-8, so it is
        // answered with the usage and not called a bad address.
        reply.lines.push_back(address.empty() || (target && !slash)
                                  ? "Usage: ban-ip ADDRESS|NETWORK [DURATION] [REASON]"
                                  : console_safe(address) + (slash ? " is not an IP network"
                                                                   : " is not an IP address"));
        reply.failed = true;
        return;
    }
    AddressBan entry{std::string(), ban_time_text(now)};
    if (const auto span = take_duration(reason)) entry.until = ban_time_text(now + *span);
    entry.reason = std::string(reason);
    // Shows the key the ban is stored under, which may be written differently from what was typed.
    // It has to come before the loop, where entry is moved into the one hub call that
    // target->network selects.
    reply.lines.push_back(banned_line(target->key + until_note(entry.until, now), reason));
    for (const Player* kicked : target->network ? hub.ban_network(target->key, std::move(entry))
                                                : hub.ban_address(target->key, std::move(entry)))
        add_kicked(kicked, reply);
    end_when_bans_written(hub, later, reply);
}

void unban(Hub& hub, std::string_view argument, const LaterReply& later, ConsoleReply& reply) {
    if (argument.empty() || !is_valid_utf8(argument)) {
        reply.lines.push_back("Usage: unban NAME|ADDRESS");
        reply.failed = true;
        return;
    }
    // An argument can be read both as an address and as a name, so both lookups run and either is
    // enough. Only when neither lifts anything is the command a failure.
    bool lifted = false;
    if (const auto target = ip_target(argument);
        target &&
        (target->network ? hub.unban_network(target->key) : hub.unban_address(target->key))) {
        reply.lines.push_back("Unbanned " + target->key);
        lifted = true;
    }
    // Cut first and lower-cased second, in the order ban uses, since lower-casing can change the
    // number of characters and so the key.
    const std::string key = to_lower_full(first_scalars(argument, max_name_scalars));
    if (const auto found = hub.bans().names.find(key); found != hub.bans().names.end()) {
        // The stored name is read before unban_name, because removing the entry would leave found
        // pointing at nothing.
        reply.lines.push_back("Unbanned " + console_safe(found->second.name));
        hub.unban_name(key);
        lifted = true;
    }
    if (!lifted) {
        reply.lines.push_back(console_safe(argument) + " is not banned");
        reply.failed = true;
        return;
    }
    end_when_bans_written(hub, later, reply);
}

void list_bans(const Hub& hub, std::chrono::system_clock::time_point now, ConsoleReply& reply) {
    // Takes bans and mutes alike, as both have at, until and reason; empty fields are left out of
    // the line.
    const auto line = [&](std::string what, const auto& ban) {
        if (!ban.at.empty()) what += "  " + ban.at;
        // The note's first character is replaced by a space to fit this layout. substr(1) throws
        // on an empty string, so until_note must return at least one character whenever until is
        // set.
        if (!ban.until.empty()) what += " " + until_note(ban.until, now).substr(1);
        if (!ban.reason.empty()) what += "  " + console_safe(ban.reason);
        reply.lines.push_back(std::move(what));
    };
    for (const auto& [key, ban] : hub.bans().names) line("  name " + console_safe(ban.name), ban);
    for (const auto& [address, ban] : hub.bans().addresses) line("  address " + address, ban);
    for (const auto& [network, ban] : hub.bans().networks) line("  network " + network, ban);
    for (const auto& [key, mute] : hub.bans().mutes)
        line("  mute " + console_safe(mute.name), mute);
    // Mutes are left out of the count of bans and named only when there are some: "1 ban, 2
    // mutes", but "0 bans" alone.
    const auto count =
        hub.bans().names.size() + hub.bans().addresses.size() + hub.bans().networks.size();
    std::string total = std::to_string(count) + (count == 1 ? " ban" : " bans");
    if (const auto mutes = hub.bans().mutes.size(); mutes != 0)
        total += ", " + std::to_string(mutes) + (mutes == 1 ? " mute" : " mutes");
    reply.lines.push_back(std::move(total));
}

void save(Hub& hub, const LaterReply& later, ConsoleReply& reply) {
    if (!hub.world_path()) {
        reply.lines.push_back("World persistence is off (\"world\": \"\"): nothing to save");
        reply.failed = true;
        return;
    }
    // "World saved: " once it is; a failed save's warning stands alone.
    SaveAnswer on_saved;
    if (later) {
        // The outcome can arrive after this function has returned, so the callback and the path
        // are captured by value.
        on_saved = [later, path = hub.world_path()->string()](const SaveOutcome& saved) {
            if (saved.written)
                later("World saved: " + path, false);
            else
                later(
                    "World could not be saved \u2013 the warning on the server's console says why",
                    true);
        };
    }
    // The console is told to wait only if hub.save returns true and there is a callback to answer
    // through. The save comes first in the expression, so it runs even without a callback.
    reply.later = hub.save({.cause = SaveCause::console, .answer = std::move(on_saved)}) && later;
}

void backup(Hub& hub, std::chrono::system_clock::time_point now, const RunningServer* running,
            const LaterReply& later, ConsoleReply& reply) {
    if (!hub.world_path()) {
        reply.lines.push_back(
            "World persistence is off (\"world\": \"\"): no world file to back up");
        reply.failed = true;
        return;
    }
    // As in save, an empty answer means that nobody waits. Here the error text goes straight into
    // the reply.
    SaveAnswer on_backed_up;
    if (later) {
        on_backed_up = [later](const SaveOutcome& outcome) {
            if (outcome.written)
                later("Backup written: " + outcome.written->string(), false);
            else
                later("Backup failed (" + outcome.error + ")", true);
        };
    }
    // The command's own now dates the copy. A console without a running server has no loaded
    // configuration, so the number of backups kept falls back to ServerConfig's default.
    reply.later =
        hub.save({.cause = SaveCause::backup,
                  .answer = std::move(on_backed_up),
                  .at = now,
                  .kept = running ? running->config.backups_kept : ServerConfig{}.backups_kept}) &&
        later;
}

// Reload and status know the running server; a console without it has neither.
bool needs_running(const RunningServer* running, ConsoleReply& reply) {
    // On a null server this fills in the failed reply itself, so callers just return when it is
    // false.
    if (running) return true;
    reply.lines.push_back("Not available here");
    reply.failed = true;
    return false;
}

void run_help(CommandRun& run) {
    run.reply.lines = console_help_lines();
}
void run_list(CommandRun& run) {
    list_players(run.hub, run.reply);
}
void run_say(CommandRun& run) {
    const std::string& text = run.command.argument;
    if (text.empty() || !is_valid_utf8(text)) {
        run.reply.lines.push_back("Usage: say TEXT");
        run.reply.failed = true;
        return;
    }
    // Players get the text as typed; only the echo for the console goes through console_safe.
    run.hub.broadcast(server::Sys{text});
    run.reply.lines.push_back("[server] " + console_safe(text));
}
void run_kick(CommandRun& run) {
    kick(run.hub, run.command.argument, run.reply);
}
void run_ban(CommandRun& run) {
    ban(run.hub, run.command.argument, run.now, run.later, run.reply);
}
void run_ban_ip(CommandRun& run) {
    ban_ip(run.hub, run.command.argument, run.now, run.later, run.reply);
}
void run_unban(CommandRun& run) {
    unban(run.hub, run.command.argument, run.later, run.reply);
}
void run_bans(CommandRun& run) {
    list_bans(run.hub, run.now, run.reply);
}
void run_save(CommandRun& run) {
    save(run.hub, run.later, run.reply);
}
void run_backup(CommandRun& run) {
    backup(run.hub, run.now, run.running, run.later, run.reply);
}
void run_reload(CommandRun& run) {
    // Must come first, because the lines below dereference run.running.
    if (!needs_running(run.running, run.reply)) return;
    const auto& command = run.command;
    // Uses the configuration that prepare_console_command has already read when there is one.
    // Otherwise the file is read here, while the hub is held.
    reload_config(run.hub, *run.running,
                  command.reread ? *command.reread : reread_for_reload(run.running->config_env),
                  run.reply);
}
void run_status(CommandRun& run) {
    if (needs_running(run.running, run.reply)) report_status(run.hub, *run.running, run.reply);
}
// Stopping takes the lock itself, so the runner stops once this hold ends.
void run_stop(CommandRun& run) {
    // A bare stop only raises a flag for the caller to act on; with an argument, run_stop_later
    // handles the countdown or its cancelling. stops_now tests the same condition, so the two must
    // change together.
    if (run.command.argument.empty())
        run.reply.stop = true;
    else
        run_stop_later(run);
}

// In the order help lists them.
constexpr ConsoleCommandEntry commands[] = {
    {"help", {{{"help", "these commands"}}}, run_help, true, true},
    {"list",
     {{{"list", "the players in the game, where from and for how long"}}},
     run_list,
     true,
     true},
    {"say", {{{"say TEXT", "a system message to every player"}}}, run_say, false, true},
    {"tell",
     {{{"tell NAME TEXT", "a system message to that player alone"}}},
     run_tell,
     false,
     true},
    {"kick",
     {{{"kick NAME|#PID [REASON]", "end that player's connection, telling them why"}}},
     run_kick,
     false,
     true},
    {"ban",
     {{{"ban NAME [DURATION] [REASON]",
        "keep a name and its look-alikes out (a player using one is kicked)"}}},
     run_ban,
     false,
     true},
    {"ban-ip",
     {{{"ban-ip ADDRESS|NETWORK [DURATION] [REASON]",
        "keep an IP address or network out (its players are kicked)"}}},
     run_ban_ip,
     false,
     true},
    {"unban", {{{"unban NAME|ADDRESS|NETWORK", "lift a ban"}}}, run_unban, false, true},
    {"bans",
     {{{"bans", "the bans and mutes in force, with when each ends"}}},
     run_bans,
     true,
     true},
    {"mute",
     {{{"mute NAME [DURATION] [REASON]",
        "hold that name's chat back (DURATION: 30s, 10m, 2h, 7d)"}}},
     run_mute,
     false,
     true},
    {"unmute", {{{"unmute NAME", "lift a mute"}}}, run_unmute, false, true},
    {"whitelist",
     {{{"whitelist list|add NAME PASSWORD|remove NAME|password NAME PASSWORD",
        "change the configuration file's whitelist"}}},
     run_whitelist,
     false,
     true},
    {"save", {{{"save", "save the world now"}}}, run_save, false, true},
    {"backup",
     {{{"backup", "write a dated copy of the world into backups/"}}},
     run_backup,
     false,
     true},
    {"reload",
     {{{"reload", "read the configuration file again and apply what can change"}}},
     run_reload,
     false,
     true},
    {"status",
     {{{"status", "players, uptime, the world file, the last backup, memory in use"}}},
     run_status,
     true,
     true},
    {"stop",
     {{{"stop", "save the world and stop the server (as Ctrl-C does)"},
       {"stop SECONDS [REASON]", "warn the players, then stop; stop cancel ends the countdown"}}},
     run_stop,
     false,
     false},
};

}  // namespace

// A console that waits (`later`) hears the end once the bans file holds the change.
void end_when_bans_written(Hub& hub, const LaterReply& later, ConsoleReply& reply) {
    // With nobody waiting there is nothing to report, and the reply ends as it stands.
    if (!later) return;
    // Callers reach this after changing the bans, so the write being waited for includes their
    // change. The callback is captured by value because it may be used after the command has
    // returned.
    reply.later = hub.when_bans_written([later](bool written) {
        if (written)
            later("", false);
        else
            later(
                "The bans could not be written \u2013 the warning on the server's console says "
                "why; "
                "the change holds until the server stops",
                true);
    });
}

std::span<const ConsoleCommandEntry> console_commands() {
    return commands;
}

// The match is exact and the table is in lower case, which suits names from parse_console_command.
// The pointer leads into a constant table and stays valid; null means there is no such command.
const ConsoleCommandEntry* find_console_command(std::string_view name) {
    for (const auto& entry : commands)
        if (entry.name == name) return &entry;
    return nullptr;
}

const std::vector<std::string>& console_help_lines() {
    // The usage, then its help from the 26th column (or two spaces on).
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (const auto& entry : commands) {
            for (const auto& form : entry.forms) {
                // Most commands fill in one form and leave the rest of the array empty; stop fills
                // in two and so gets two lines.
                if (form.usage.empty()) continue;
                std::string line(form.usage);
                // Only pads, never cuts: "save" grows from 4 to 23 characters, and after two
                // spaces its help starts at column 26. The usage of ban-ip is 42 long and stays
                // so, which puts its help at column 45.
                line.resize(std::max<std::size_t>(line.size(), 23), ' ');
                out.push_back(line.append("  ").append(form.help));
            }
        }
        return out;
    }();
    return lines;
}

// "  SAY Hello  all " becomes the name "say" and the argument "Hello  all": the case and the inner
// blanks of the argument are kept. A blank line gives an empty name, which run_console_command
// answers with an empty reply.
ConsoleCommand parse_console_command(std::string_view line) {
    line = trim(line);
    std::size_t end = 0;
    while (end < line.size() && !is_console_space(line[end])) ++end;
    ConsoleCommand command;
    // Lower-cases A to Z by hand, so the result does not depend on the host's locale and other
    // bytes pass through unchanged.
    for (char c : line.substr(0, end))
        command.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    command.argument = std::string(trim(line.substr(end)));
    return command;
}

// Gives the form of a typed line meant for a log: "whitelist add NAME PASSWORD" becomes "whitelist
// add NAME ***". Everything after the name counts as the password, blanks included.
std::string logged_line(std::string_view line) {
    const ConsoleCommand command = parse_console_command(line);
    // These views point into command.argument, so command has to live until the result is built.
    const auto [verb, after] = first_word(command.argument);
    const auto [who, password] = first_word(after);
    // Other commands, and these two forms with no password typed, are returned just as they came
    // in.
    if (command.name != "whitelist" || (verb != "add" && verb != "password") || password.empty())
        return std::string(line);
    return "whitelist " + std::string(verb) + " " + std::string(who) + " ***";
}

// True only for the bare command; "stop 30" and "stop cancel" go through the countdown instead.
bool stops_now(const ConsoleCommand& command) {
    return command.name == "stop" && command.argument.empty();
}

// Call between parsing and running, with the same command object. It takes no hub, so the
// configuration file can be read before the hub is locked; run_reload then finds the result in
// command.reread.
void prepare_console_command(ConsoleCommand& command, const RunningServer* running) {
    if (command.name == "reload" && running)
        command.reread =
            std::make_shared<const RereadConfig>(reread_for_reload(running->config_env));
    // Called for every command, whatever its name, so moderation commands can do their own
    // preparation too.
    prepare_moderation_command(command, running);
}

ConsoleReply run_console_command(Hub& hub, const ConsoleCommand& command,
                                 std::chrono::system_clock::time_point now, RunningServer* running,
                                 const LaterReply& later) {
    ConsoleReply reply;
    const auto& name = command.name;
    // An empty line is neither an error nor worth an answer, so the reply has no lines and is not
    // marked failed.
    if (name.empty()) return reply;
    const ConsoleCommandEntry* entry = find_console_command(name);
    if (!entry) {
        reply.lines.push_back("Unknown command " + console_safe(name) +
                              " (type help for the list)");
        reply.failed = true;
        return reply;
    }
    // Copied from the table before the handler runs, so it is set even when the handler returns
    // early with a usage line.
    reply.looks_only = entry->looks_only;
    // The handler works on this very reply through run, which is why reply can be returned
    // directly afterwards.
    CommandRun run{hub, command, now, running, later, reply};
    entry->run(run);
    return reply;
}

}  // namespace tessaly
