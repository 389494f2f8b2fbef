// The configuration file, its defaults and the environment overrides, settled
// into one record at start-up.
#pragma once

#include <sysexits.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json_tree.hpp"

namespace tessaly {

struct ServerConfig {
    std::optional<std::filesystem::path> world_path;
    std::map<std::string, std::string> whitelist;  // lower-case name -> password
    bool open = true;
    std::uint32_t seed = 0;
    std::uint16_t port = 8080;
    bool upnp = false;
    bool metrics = false;  // GET /metrics served
    // Peers whose forwarding headers name the player's address (protocol/address_range.hpp):
    // by default a tunnel or proxy on this machine.
    std::vector<std::string> trusted_proxies{"127.0.0.0/8", "::1"};
    std::filesystem::path bans_path = "bans.json";  // beside the configuration file
    bool seed_drawn = false;  // the file gave no usable seed: `seed` is a clock seed
    // Dated copies of a changed world in backups/ beside the world file: 0 minutes
    // turns them off; 0 kept keeps every one.
    double backup_every_minutes = 60;
    std::uint32_t backups_kept = 24;
    bool log_time = false;                 // the local date and time before every console line
    std::filesystem::path control_socket;  // control_socket_path
    std::uint32_t max_players = 0;         // players at once; 0: no limit
    // What all connections together may hold of messages begun and not yet
    // whole: four of the largest, far beyond what players have begun at once.
    std::uint32_t partial_messages_mib = 64;
    // What strangers may make the server keep and relay.
    std::uint32_t max_players_per_address = 0;  // 0: no limit
    std::uint32_t address_rate_factor = 10;     // times one connection's rates, per address
    std::uint32_t states_max_mib = 64;          // all kept player states together
    std::uint32_t new_names_per_address = 20;   // per ten minutes; 0: no limit
    bool compression = false;                   // permessage-deflate with clients that offer it
    std::uint32_t relay_batch_ms = 0;           // how long relayed texts may wait; 0: not at all
    std::string motd;              // a "sys" to each joining player after the welcome; empty: none
    std::vector<std::string> ops;  // lower-case names whose "/" chat runs console commands
};

// The file as read; every key optional.
struct FileConfig {
    std::optional<std::uint16_t> port;
    std::optional<JsonNode> seed;
    std::optional<bool> open;
    std::optional<bool> upnp;
    std::optional<bool> metrics;
    std::optional<std::string> world;
    std::optional<std::map<std::string, std::string>> whitelist;  // names as written
    std::optional<std::vector<std::string>> trusted_proxies;      // each a valid address range
    std::optional<double> backup_every_minutes;  // 0, or min_backup_minutes..max_backup_minutes
    std::optional<std::uint32_t> backups_kept;   // 0..max_backups_kept
    std::optional<bool> log_time;
    std::optional<std::uint32_t> max_players;
    std::optional<std::uint32_t> partial_messages_mib;  // min_..max_partial_messages_mib
    std::vector<std::string>
        unknown_keys;  // keys the server does not read: each once, in file order
    std::optional<std::uint32_t> max_players_per_address;
    std::optional<std::uint32_t> address_rate_factor;  // 1..max_address_rate_factor
    std::optional<std::uint32_t> states_max_mib;       // 1..max_states_mib
    std::optional<std::uint32_t> new_names_per_address;
    std::optional<bool> compression;
    std::optional<std::uint32_t> relay_batch_ms;  // 0..max_relay_batch_ms
    std::optional<std::string> motd;
    std::optional<std::vector<std::string>> ops;  // names as written
};

inline constexpr std::uint32_t max_address_rate_factor = 1000;
inline constexpr std::uint32_t max_states_mib = 1048576;  // a TiB

// The bounds of the backup keys. Minutes may have a fraction (0.05 is three
// seconds), but no period shorter than this.
inline constexpr double min_backup_minutes = 0.01;
inline constexpr double max_backup_minutes = 525600;  // a year
inline constexpr std::uint32_t max_backups_kept = 100000;
// The longest relay batch: past a second the game visibly stutters.
inline constexpr std::uint32_t max_relay_batch_ms = 1000;

// The bounds of "partial_messages_mib": room for one message of the largest
// size, and a budget no machine holds.
inline constexpr std::uint32_t min_partial_messages_mib = 16;
inline constexpr std::uint32_t max_partial_messages_mib = 1048576;

// The environment variables, as raw bytes (nothing when unset).
struct ConfigEnv {
    std::optional<std::string> config_path;
    std::optional<std::string> port;
    std::optional<std::string> control;  // TESSALY_CONTROL

    static ConfigEnv from_process();
};

// The configuration file: CONFIG_PATH when set (and UTF-8), else
// server-config.json in the working directory.
std::string config_file_path(const ConfigEnv& env);

// The control socket, where the server listens and `ctl` and `console` look:
// TESSALY_CONTROL when set and not empty, else tessaly.sock beside the
// configuration file.
std::filesystem::path control_socket_path(const ConfigEnv& env);

// Why a file's text cannot be used.
struct ConfigFault {
    enum class Kind {
        syntax,  // not strict JSON, or not one object
        value,   // a key's value of the wrong type or out of its range
        twice,   // a key given twice
    };
    Kind kind = Kind::syntax;
    std::string what;   // the fault with its line and column
    std::string value;  // a wrong value as written, when short enough to show
};

// Parses the file's text.
std::variant<FileConfig, ConfigFault> check_file_config(std::string_view text);

// check_file_config with the fault's description alone.
std::variant<FileConfig, std::string> parse_file_config(std::string_view text);

// The key the server reads that `key` most likely meant (the same but for
// case, or one or two letters added, dropped or changed); nothing when none is
// that close.
std::optional<std::string_view> nearest_config_key(std::string_view key);

// Seconds since 1970 modulo 2^32, exclusive-or the nanoseconds; 1337 before 1970.
std::uint32_t clock_seed();

// clock_seed for one reading of the clock.
std::uint32_t clock_seed_at(std::chrono::system_clock::time_point now);

// The default file text for a seed, byte for byte.
std::string default_config_text(std::uint32_t seed);

// The exit status of a start-up stopped by its configuration file (EX_CONFIG),
// so that a service manager can tell it from other failures.
inline constexpr int config_failure_status = EX_CONFIG;

// Settles the configuration; every outcome is reported on `out`/`err`. A
// missing file is created with the defaults (when it cannot be, the defaults
// are used all the same). Nothing when the file exists but cannot be read or
// is invalid: the server must then not start, since it would run with
// settings other than the operator's (open instead of a whitelist).
std::optional<ServerConfig> load_config(const ConfigEnv& env, std::ostream& out, std::ostream& err);

// The mode as the banner names it: open, or the whitelist with its count.
std::string mode_text(const ServerConfig& config);

// Reads the file again while the server runs, with load_config's rules, but
// never creates it. The settled configuration (its warnings, such as names
// nobody can join as, on `err`), or why it cannot be used: the file's path
// with "does not exist", "could not be read (...)" or "is not valid JSON
// (...)", the same fault descriptions as at start-up.
std::variant<ServerConfig, std::string> reread_config(const ConfigEnv& env, std::ostream& err);

}  // namespace tessaly
