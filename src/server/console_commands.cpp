#include "server/console_commands.hpp"

#include "disk/world_saver.hpp"
#include "protocol/json_writer.hpp"
#include "server/running_server.hpp"
#include "protocol/unicode.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace {

constexpr std::string_view help_lines[] = {
    "help           these commands",
    "list           the players in the game",
    "say TEXT       a system message to every player",
    "kick NAME      end that player's connection",
    "save           save the world now",
    "backup         write a dated copy of the world into backups/ beside the world file",
    "reload         read the configuration file again (whitelist, passwords, mode, backups)",
    "status         players, uptime, the world file, the last backup, memory in use",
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
    for (const auto& [pid, player] : hub.players()) {
        reply.lines.push_back("  " + std::to_string(pid) + "  " + console_safe(player.name) + "  " +
                              console_safe(player.d) + "  " + number_text(player.x) + " " +
                              number_text(player.y) + " " + number_text(player.z));
    }
    const auto count = hub.players().size();
    reply.lines.push_back(std::to_string(count) + (count == 1 ? " player" : " players") +
                          " in the game");
}

void kick(Hub& hub, std::string_view name, ConsoleReply& reply) {
    if (name.empty() || !is_valid_utf8(name)) {
        reply.lines.push_back("Usage: kick NAME");
        reply.failed = true;
        return;
    }
    if (const Player* kicked = hub.kick(name)) {
        reply.lines.push_back("Kicked " + console_safe(kicked->name) + " (" +
                              std::to_string(kicked->pid) + ")");
    } else {
        reply.lines.push_back("No player named " + console_safe(name) + " is in the game");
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

void backup(Hub& hub, std::chrono::system_clock::time_point now, const RunningServer* running,
            ConsoleReply& reply) {
    if (!hub.world_path()) {
        reply.lines.push_back("World persistence is off (\"world\": \"\"): no world file to back up");
        reply.failed = true;
        return;
    }
    hub.back_up(now, running ? running->config.backups_kept : ServerConfig{}.backups_kept);
}

// Reload and status know the running server; a console without it has neither.
bool needs_running(const RunningServer* running, ConsoleReply& reply) {
    if (running) return true;
    reply.lines.push_back("Not available here");
    reply.failed = true;
    return false;
}

}  // namespace

std::span<const std::string_view> console_help_lines() { return help_lines; }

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

void prepare_console_command(ConsoleCommand& command, const RunningServer* running) {
    if (command.name == "reload" && running)
        command.reread = std::make_shared<const RereadConfig>(reread_for_reload(running->config_env));
}

ConsoleReply run_console_command(Hub& hub, const ConsoleCommand& command,
                                 std::chrono::system_clock::time_point now,
                                 RunningServer* running) {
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
        backup(hub, now, running, reply);
    } else if (name == "reload") {
        if (needs_running(running, reply)) {
            reload_config(hub, *running,
                          command.reread ? *command.reread : reread_for_reload(running->config_env),
                          reply);
        }
    } else if (name == "status") {
        if (needs_running(running, reply)) report_status(hub, *running, reply);
    } else if (name == "stop") {
        reply.stop = true;
    } else {
        reply.lines.push_back("Unknown command " + console_safe(name) + " (type help for the list)");
        reply.failed = true;
    }
    return reply;
}

}  // namespace tessaly
