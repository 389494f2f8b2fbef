// What the operator's commands know of the running server beyond the hub:
// where its configuration came from and what of it applies, when it
// started, and the backups' timer. The reload and status commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "game/hub.hpp"
#include "protocol/time_text.hpp"

namespace tessaly {

struct ConsoleReply;
class StopCountdown;

// The configuration file's text as the server last read or wrote it, for the
// whitelist commands, which refuse a file changed by hand since. The mutex
// keeps one command's read, change and write whole; it is never held with
// the hub's lock.
struct ConfigFileText {
    std::mutex mutex;
    std::optional<std::string> text;
};

// Touched only under the hub's lock, but for config_env, which never changes
// once the server runs.
struct RunningServer {
    ConfigEnv config_env;  // how the configuration file was found at the start
    ServerConfig config;   // as applied: the start-up keys as they were at the start
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::optional<std::uintmax_t> world_bytes_at_start;  // the world file as loaded
    // Told a new period of the backups (minutes, 0: off); set by the timer.
    std::function<void(double minutes)> backup_period_changed;
    std::shared_ptr<StopCountdown> stop_countdown;  // "stop SECONDS"; set at start-up
    std::shared_ptr<ConfigFileText> config_text = std::make_shared<ConfigFileText>();
};

// The ops' name keys that a "/" chat may run commands for: none while the
// server is open (anyone could join under an op's name), else those on the
// whitelist. The warning when "ops" names someone that rule leaves out.
std::set<std::string> op_keys(const ServerConfig& config);
std::optional<std::string> ops_warning(const ServerConfig& config);

// The configuration file read again (reread_config) with its warnings: the
// disk work of "reload", done before it takes the hub's lock.
struct RereadConfig {
    std::variant<ServerConfig, std::string> read;
    std::string warnings;
};
RereadConfig reread_for_reload(const ConfigEnv& env);

// "reload": applies what can change while the server runs from the file as
// read again; nothing changes when the file is missing or cannot be used
// (the reply says why and is marked failed).
void reload_config(Hub& hub, RunningServer& running, const RereadConfig& reread,
                   ConsoleReply& reply);

// Applies each key that may change while the server runs, one line each.
void apply_reloaded_config(Hub& hub, RunningServer& running, const ServerConfig& fresh);

// The keys bounding what strangers may make the server keep and relay: the
// players and rates per address, and the kept states' total.
void apply_fairness_limits(Hub& hub, const ServerConfig& config);

// The keys whose new value only a restart applies ("port", "world", ...).
std::vector<std::string> keys_needing_restart(const ServerConfig& running,
                                              const ServerConfig& fresh);

// "status": players, uptime, the world file, the last backup, memory.
void report_status(const Hub& hub, const RunningServer& running, ConsoleReply& reply);

// What status shows, gathered under the lock, and its lines.
struct StatusFacts {
    std::size_t players = 0;
    std::optional<std::size_t> player_limit;  // nothing: no limit
    std::chrono::seconds uptime{};
    std::chrono::system_clock::time_point now{};
    std::optional<std::filesystem::path> world_path;
    std::optional<std::uintmax_t> world_bytes;
    std::optional<WrittenFile> last_save;
    std::optional<WrittenFile> last_backup;
    double backup_every_minutes = 0;
    std::uint32_t backups_kept = 0;
    std::optional<std::uintmax_t> resident_bytes;
};
std::vector<std::string> status_lines(const StatusFacts& facts);

// Texts of the status lines: 1536 gives "1.5 KiB"; 3725 s gives "1 h 2 min";
// a moment as "2026-12-20 14:03:07 UTC"; minutes in their shortest form.
std::string size_text(std::uintmax_t bytes);
std::string minutes_text(double minutes);

// The resident set size from the text of /proc/self/statm (its second field,
// in pages); nothing when the text does not hold it.
std::optional<std::uintmax_t> resident_bytes_from_statm(std::string_view statm,
                                                        std::uintmax_t page_size);

}  // namespace tessaly
