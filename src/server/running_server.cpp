/*
 * Puts a configuration read again into effect on the live hub and words the replies of the reload
 * and status commands. A reload is given a result that was read beforehand. If that holds a reason
 * instead of a configuration, it stops there; otherwise it notes the keys that must wait, applies
 * the rest to both the hub and RunningServer::config, and lists what came of it. Status first
 * copies facts from the hub, the running server and the process into one struct, and the text is
 * then made from that struct alone. Because RunningServer::config holds what is in effect, both
 * commands read it rather than the file.
 */
#include "server/running_server.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "protocol/console.hpp"
#include "protocol/metrics.hpp"
#include "server/console_commands.hpp"

namespace tessaly {

namespace {

// The automatic backups' schedule.
std::string schedule_text(double every_minutes, std::uint32_t kept) {
    // A period of exactly 0 means off, and the kept count is then left out. A period of 30 with 5
    // kept gives "every 30 minutes, the newest 5 kept"; a kept count of 0 gives "all kept".
    if (every_minutes == 0) return "off";
    const std::string kept_text =
        kept == 0 ? "all kept" : "the newest " + std::to_string(kept) + " kept";
    return "every " + minutes_text(every_minutes) + " minutes, " + kept_text;
}

// A file that cannot be opened reads as empty text, in which the parser finds no field, so that
// failure needs no check of its own.
std::optional<std::uintmax_t> resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    const std::string text((std::istreambuf_iterator<char>(statm)),
                           std::istreambuf_iterator<char>());
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which the unsigned cast below would turn into a huge page
    // size.
    if (page <= 0) return std::nullopt;
    return resident_bytes_from_statm(text, static_cast<std::uintmax_t>(page));
}

std::string ago_text(std::chrono::system_clock::time_point at,
                     std::chrono::system_clock::time_point now) {
    // The wall clock can be set back after a save, which puts the moment in the future; the "ago"
    // part is then dropped. The cast cuts towards zero, so less than a second ahead still counts
    // as 0 s ago.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - at);
    if (elapsed.count() < 0) return moment_text(at);
    return moment_text(at) + " (" + duration_text(elapsed) + " ago)";
}

}  // namespace

void apply_fairness_limits(Hub& hub, const ServerConfig& config) {
    hub.set_address_limits({.max_players = config.max_players_per_address,
                            .rate_factor = config.address_rate_factor,
                            .new_names = config.new_names_per_address});
    // MiB to bytes: 64 becomes 67108864. The value is made a std::size_t before the shift, so with
    // 64 bits 4096 MiB gives 4294967296 rather than wrapping in a narrower type.
    hub.set_states_limit(std::size_t{config.states_max_mib} << 20);
}

// Each key has to be stored in `applied` as well as handed on, since status and the next reload
// read it there. The keys of keys_needing_restart are not copied here, so `applied` keeps their
// start-up values.
void apply_reloaded_config(Hub& hub, RunningServer& running, const ServerConfig& fresh) {
    ServerConfig& applied = running.config;
    hub.set_admission(fresh.whitelist, fresh.open);
    applied.whitelist = fresh.whitelist;
    applied.open = fresh.open;
    applied.backups_kept = fresh.backups_kept;
    // Compared before it is overwritten, so a reload that leaves the period alone does not call
    // the timer's function. That function may be unset, and calling an empty std::function would
    // throw.
    if (applied.backup_every_minutes != fresh.backup_every_minutes) {
        applied.backup_every_minutes = fresh.backup_every_minutes;
        if (running.backup_period_changed)
            running.backup_period_changed(fresh.backup_every_minutes);
    }
    hub.set_max_players(fresh.max_players);
    applied.max_players = fresh.max_players;
    set_console_time_stamps(fresh.log_time);
    applied.log_time = fresh.log_time;
    metrics::serve_metrics(fresh.metrics);
    applied.metrics = fresh.metrics;
    // Takes `fresh`, because the matching fields of `applied` are only written below.
    apply_fairness_limits(hub, fresh);
    applied.max_players_per_address = fresh.max_players_per_address;
    applied.address_rate_factor = fresh.address_rate_factor;
    applied.states_max_mib = fresh.states_max_mib;
    applied.new_names_per_address = fresh.new_names_per_address;
    hub.set_motd(fresh.motd);
    applied.motd = fresh.motd;
    // Worked out anew at each reload: a change of the whitelist or of open mode alters who counts
    // as an op even when "ops" itself stayed the same.
    hub.set_ops(op_keys(fresh));
    applied.ops = fresh.ops;
    // Further live keys go here, one line each.
}

std::set<std::string> op_keys(const ServerConfig& config) {
    std::set<std::string> keys;
    if (config.open) return keys;
    // With ops a and b and only a on the whitelist, the result is just a. A name listed twice ends
    // up in the set once.
    for (const auto& name : config.ops)
        if (config.whitelist.contains(name)) keys.insert(name);
    return keys;
}

// The first case that fits decides: no ops, no warning; an open server gets the general warning
// without names; only a closed one has its left-out ops listed.
std::optional<std::string> ops_warning(const ServerConfig& config) {
    if (config.ops.empty()) return std::nullopt;
    if (config.open)
        return "WARNING: \"ops\" is ignored while the server is open \u2013 anyone could join "
               "under an op's name";
    std::string left_out;
    for (const auto& name : config.ops)
        if (!config.whitelist.contains(name))
            left_out += (left_out.empty() ? "" : ", ") + console_safe(name);
    if (left_out.empty()) return std::nullopt;
    return "WARNING: ops not on the whitelist cannot run commands: " + left_out;
}

// `running` must be the configuration as applied. A changed key is then named again at each reload
// until a restart, and drops out once the file is set back to the old value.
std::vector<std::string> keys_needing_restart(const ServerConfig& running,
                                              const ServerConfig& fresh) {
    std::vector<std::string> keys;
    if (fresh.port != running.port) keys.push_back("port");
    // A seed drawn from the clock differs at every reading: only a seed the file names counts.
    if (fresh.seed_drawn != running.seed_drawn || (!fresh.seed_drawn && fresh.seed != running.seed))
        keys.push_back("seed");
    if (fresh.upnp != running.upnp) keys.push_back("upnp");
    if (fresh.world_path != running.world_path) keys.push_back("world");
    if (fresh.trusted_proxies != running.trusted_proxies) keys.push_back("trusted_proxies");
    if (fresh.partial_messages_mib != running.partial_messages_mib)
        keys.push_back("partial_messages_mib");
    // Each connection is set up with them when it is accepted.
    if (fresh.compression != running.compression) keys.push_back("compression");
    if (fresh.relay_batch_ms != running.relay_batch_ms) keys.push_back("relay_batch_ms");
    return keys;
}

// Touches neither the hub nor the running configuration, so it can run without the hub's lock. The
// warnings are taken from the stream only after the read has filled it.
RereadConfig reread_for_reload(const ConfigEnv& env) {
    std::ostringstream warnings;
    auto read = reread_config(env, warnings);
    return RereadConfig{std::move(read), warnings.str()};
}

void reload_config(Hub& hub, RunningServer& running, const RereadConfig& reread,
                   ConsoleReply& reply) {
    // A string in the variant is the reason for the failure. Returning here, ahead of the first
    // change to the hub, is what makes "nothing changed" true.
    if (auto* reason = std::get_if<std::string>(&reread.read)) {
        reply.lines.push_back("Not reloaded: " + *reason + " \u2013 nothing changed");
        reply.failed = true;
        return;
    }
    const ServerConfig& fresh = std::get<ServerConfig>(reread.read);
    const auto restart = keys_needing_restart(running.config, fresh);
    apply_reloaded_config(hub, running, fresh);

    reply.lines.push_back("Config reloaded: " + config_file_path(running.config_env));
    // One reply line per warning; empty text adds none, and a final newline leaves no blank line
    // behind.
    std::istringstream lines(reread.warnings);
    for (std::string line; std::getline(lines, line);) reply.lines.push_back(line);
    reply.lines.push_back("Mode: " + mode_text(fresh));
    if (auto warning = ops_warning(fresh)) reply.lines.push_back(*warning);
    // Asks the hub for the world's path, not `fresh`: a changed "world" waits for a restart, so
    // the file may already name a path that is not in use.
    reply.lines.push_back("Backups: " +
                          (hub.world_path() ? schedule_text(running.config.backup_every_minutes,
                                                            running.config.backups_kept)
                                            : std::string("none, the world lives in memory only")));
    if (!restart.empty()) {
        std::string keys;
        for (const auto& key : restart) keys += (keys.empty() ? "" : ", ") + key;
        reply.lines.push_back("Changed, but only a restart applies it: " + keys);
    }
}

void report_status(const Hub& hub, const RunningServer& running, ConsoleReply& reply) {
    StatusFacts facts;
    facts.players = hub.players().size();
    // The hub's 0 stands for no limit; the optional stays empty so that status_lines does not
    // print "of 0".
    if (hub.max_players() != 0) facts.player_limit = hub.max_players();
    // Uptime comes from the steady clock, which setting the system time does not move; `now` needs
    // the system clock, to be compared with the times of the files.
    facts.uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - running.started);
    facts.now = std::chrono::system_clock::now();
    facts.world_path = hub.world_path();
    facts.last_save = hub.last_save();
    // The size at the last save, or as loaded when nothing was saved since the start. With
    // neither, the line says "not written yet".
    facts.world_bytes = facts.last_save ? facts.last_save->bytes : running.world_bytes_at_start;
    facts.last_backup = hub.last_backup();
    facts.backup_every_minutes = running.config.backup_every_minutes;
    facts.backups_kept = running.config.backups_kept;
    facts.resident_bytes = resident_bytes();
    // Replaces whatever lines the reply held, where reload_config adds to them.
    reply.lines = status_lines(facts);
}

// Reads no clock, hub or file, so the same facts give the same lines.
std::vector<std::string> status_lines(const StatusFacts& facts) {
    std::vector<std::string> lines;
    const std::string limit =
        facts.player_limit ? "of " + std::to_string(*facts.player_limit) : "(no limit)";
    lines.push_back("Players:     " + std::to_string(facts.players) + " " + limit);
    lines.push_back("Uptime:      " + duration_text(facts.uptime));
    // Without a world file the lines on saves and backups are left out altogether.
    if (!facts.world_path) {
        lines.push_back("World file:  none, the world lives in memory only (\"world\": \"\")");
    } else {
        std::string world = "World file:  " + facts.world_path->string();
        world += facts.world_bytes ? ", " + size_text(*facts.world_bytes) : ", not written yet";
        lines.push_back(world);
        lines.push_back("Last save:   " + (facts.last_save
                                               ? ago_text(facts.last_save->at, facts.now)
                                               : std::string("none since the start")));
        std::string backup = "Last backup: ";
        if (facts.last_backup) {
            backup += facts.last_backup->path.string() + ", " +
                      ago_text(facts.last_backup->at, facts.now);
        } else {
            backup += "none since the start";
        }
        lines.push_back(backup);
        lines.push_back("Backups:     " +
                        schedule_text(facts.backup_every_minutes, facts.backups_kept));
    }
    lines.push_back("Memory:      " + (facts.resident_bytes
                                           ? size_text(*facts.resident_bytes) + " resident"
                                           : std::string("unknown")));
    return lines;
}

std::string size_text(std::uintmax_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes just grow in TiB. 3145728 bytes start as 3072 KiB,
    // are divided once more and give "3.0 MiB".
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string minutes_text(double minutes) {
    char text[32];
    // Gives the shortest digits that read back as the same double: "30" and "0.5", where
    // std::to_string would give "30.000000". It writes no terminating zero, hence the string built
    // from `text` up to `end`.
    const auto [end, error] = std::to_chars(text, text + sizeof text, minutes);
    if (error != std::errc{}) return "?";
    return std::string(text, end);
}

std::optional<std::uintmax_t> resident_bytes_from_statm(std::string_view statm,
                                                        std::uintmax_t page_size) {
    // For "5000 1200 300" and pages of 4096 bytes, the number after the first space is 1200,
    // giving 4915200 bytes. Parsing stops at the next space, so the later fields do not matter.
    const auto space = statm.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto rest = statm.substr(space + 1);
    std::uintmax_t pages = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pages);
    if (error != std::errc{} || end == rest.data()) return std::nullopt;
    return pages * page_size;
}

}  // namespace tessaly
