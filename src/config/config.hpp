// The configuration file, its defaults and the environment overrides, settled
// into one record at start-up.
#pragma once

#include "protocol/json_tree.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <sysexits.h>

namespace tessaly {

struct ServerConfig {
    std::optional<std::filesystem::path> world_path;
    std::map<std::string, std::string> whitelist;  // lower-case name -> password
    bool open = true;
    std::uint32_t seed = 0;
    std::uint16_t port = 8080;
    bool upnp = false;
    bool metrics = false;  // GET /metrics served
    // Peers whose forwarding headers name the player's address (address_range.hpp):
    // by default a tunnel or proxy on this machine.
    std::vector<std::string> trusted_proxies{"127.0.0.0/8", "::1"};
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
    std::optional<std::vector<std::string>> trusted_proxies;       // each a valid address range
};

// The two environment variables, as raw bytes (nothing when unset).
struct ConfigEnv {
    std::optional<std::string> config_path;
    std::optional<std::string> port;

    static ConfigEnv from_process();
};

// Parses the file's text; the error names the fault with line and column.
std::variant<FileConfig, std::string> parse_file_config(std::string_view text);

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

}  // namespace tessaly
