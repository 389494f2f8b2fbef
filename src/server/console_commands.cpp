#include "server/console_commands.hpp"

#include "disk/world_saver.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/unicode.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <ctime>
#include <exception>

namespace tessaly {

namespace {

constexpr std::string_view help_lines[] = {
    "help           these commands",
    "list           the players in the game",
    "say TEXT       a system message to every player",
    "kick NAME|#PID [REASON]  end that player's connection, telling them why",
    "save           save the world now",
    "backup         write a copy of the world beside the world file",
    "stop           save the world and stop the server (as Ctrl-C does)",
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string number_text(double d) {
    std::string out;
    append_number(out, d);
    return out;
}

void list_players(const Hub& hub, ConsoleReply& reply) {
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
        const auto end = std::find_if(argument.begin(), argument.end(), is_space);
        who = argument.substr(0, static_cast<std::size_t>(end - argument.begin()));
        reason = trim(argument.substr(who.size()));
    }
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

void save(Hub& hub, ConsoleReply& reply) {
    if (!hub.world_path()) {
        reply.lines.push_back("World persistence is off (\"world\": \"\"): nothing to save");
        reply.failed = true;
        return;
    }
    // "World saved: " once it is; a failed save's warning stands alone.
    hub.save_world(SavedLine::with_path);
}

// The console's line for a copy of `world` beside the world file. A name
// already taken (a backup a moment ago) gets the next number.
std::string write_backup(const WorldSnapshot& world, const std::filesystem::path& world_path,
                         std::chrono::system_clock::time_point now) {
    std::string error = "every name for this second is taken";
    for (unsigned copy = 1; copy <= max_backups_per_second; ++copy) {
        const auto path = backup_path_for(world_path, now, copy);
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        bool taken = false;
        if (write_world_copy(world, path, taken, error)) return "Backup written: " + path.string();
        if (!taken) break;
    }
    return "Backup failed (" + error + ")";
}

void backup(Hub& hub, std::chrono::system_clock::time_point now, ConsoleReply& reply) {
    if (!hub.world_path()) {
        reply.lines.push_back("World persistence is off (\"world\": \"\"): no world file to back up");
        reply.failed = true;
        return;
    }
    if (!hub.saver()) return;
    // The world as it is now, written on the saver's thread.
    hub.saver()->run([world = hub.world_snapshot(), path = *hub.world_path(), now] {
        try {
            console_line(write_backup(world, path, now));
        } catch (const std::exception& e) {
            console_line(std::string("Backup failed (") + e.what() + ")");
        }
    });
}

}  // namespace

std::span<const std::string_view> console_help_lines() { return help_lines; }

std::string duration_text(std::chrono::seconds time) {
    const auto total = std::max<std::int64_t>(time.count(), 0);
    const auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    if (total < 60) return std::to_string(total) + "s";
    if (total < 3600) return std::to_string(total / 60) + "m " + two(total % 60) + "s";
    return std::to_string(total / 3600) + "h " + two(total / 60 % 60) + "m";
}

ConsoleCommand parse_console_command(std::string_view line) {
    line = trim(line);
    std::size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    ConsoleCommand command;
    for (char c : line.substr(0, end))
        command.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    command.argument = std::string(trim(line.substr(end)));
    return command;
}

std::filesystem::path backup_path_for(const std::filesystem::path& world,
                                      std::chrono::system_clock::time_point now, unsigned copy) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    auto name = world.stem().string() + "-" + stamp;
    if (copy > 1) {
        name += '-';
        name += std::to_string(copy);
    }
    name += world.extension().string();
    return world.parent_path() / name;
}

ConsoleReply run_console_command(Hub& hub, const ConsoleCommand& command,
                                 std::chrono::system_clock::time_point now) {
    ConsoleReply reply;
    const auto& name = command.name;
    if (name.empty()) return reply;
    if (name == "help") {
        reply.lines.assign(std::begin(help_lines), std::end(help_lines));
    } else if (name == "list") {
        list_players(hub, reply);
    } else if (name == "say") {
        if (command.argument.empty() || !is_valid_utf8(command.argument)) {
            reply.lines.push_back("Usage: say TEXT");
            reply.failed = true;
        } else {
            hub.broadcast(server::Sys{command.argument});
            reply.lines.push_back("[server] " + console_safe(command.argument));
        }
    } else if (name == "kick") {
        kick(hub, command.argument, reply);
    } else if (name == "save") {
        save(hub, reply);
    } else if (name == "backup") {
        backup(hub, now, reply);
    } else if (name == "stop") {
        reply.stop = true;
    } else {
        reply.lines.push_back("Unknown command " + console_safe(name) + " (type help for the list)");
        reply.failed = true;
    }
    return reply;
}

}  // namespace tessaly
