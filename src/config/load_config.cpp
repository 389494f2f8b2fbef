#include "config/config.hpp"
#include "disk/bans_file.hpp"
#include "disk/config_file_io.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/console.hpp"
#include "protocol/seed_json.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

const std::string default_config_path = "server-config.json";
const std::string default_world = "world.json";

void print(std::ostream& stream, const std::string& line) {
    stream << line << '\n' << std::flush;
}

// Digits with one optional leading "+", no white space, 0..65535.
std::optional<std::uint16_t> port_from_env(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (auto port = plain_decimal(*text, 65535)) return static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

std::optional<std::filesystem::path> resolve_world_path(const std::string& config_path,
                                                        const std::string& world) {
    if (world.empty()) return std::nullopt;
    const std::filesystem::path path(world);
    if (path.is_absolute()) return path;
    // An empty parent leaves the path relative to the working directory.
    return std::filesystem::path(config_path).parent_path() / path;
}

std::string unreadable_text(const std::string& path, const std::string& reason) {
    return path + " could not be read (" + reason + ")";
}

std::string invalid_text(const std::string& path, const std::string& fault) {
    return path + " is not valid JSON (" + fault + ")";
}

// What is wrong with the file, for the start's warning and reload's reply.
std::string fault_text(const std::string& path, const ConfigFault& fault) {
    if (fault.kind == ConfigFault::Kind::syntax) return invalid_text(path, fault.what);
    std::string text = path + ": " + fault.what;
    if (!fault.value.empty()) text += ", but is " + console_safe(fault.value);
    return text;
}

std::string_view fault_remedy(const ConfigFault& fault) {
    switch (fault.kind) {
        case ConfigFault::Kind::value:
            return "correct that value";
        case ConfigFault::Kind::twice:
            return "keep only one of them";
        case ConfigFault::Kind::syntax:
            break;
    }
    return "correct it (strict JSON: no comments, no trailing commas, no byte-order mark) or "
           "delete it to have the defaults written";
}

// The file's settings, or nothing when it exists but cannot be used; every
// outcome printed.
std::optional<FileConfig> read_file_config(const std::string& path, std::ostream& out,
                                           std::ostream& err) {
    std::string text;
    auto read = read_config_file(path);
    if (auto* unreadable = std::get_if<ConfigFileUnreadable>(&read)) {
        print(err, "WARNING: " + unreadable_text(path, unreadable->reason) +
                       not_started(unreadable->remedy));
        return std::nullopt;
    }
    const bool existed = std::holds_alternative<std::string>(read);
    if (existed) {
        text = std::move(std::get<std::string>(read));
    } else {
        // Parsed like a file that was read, so a server whose file could not be
        // created runs with exactly the settings the file would have held.
        text = default_config_text(clock_seed());
        if (auto error = create_config_file(path, text)) {
            print(err, "WARNING: Could not create " + path + " (" + *error + ")");
        } else {
            print(out,
                  path + " created \u2013 set whitelist/passwords, seed, port, and UPnP there");
        }
    }
    auto checked = check_file_config(text);
    if (auto* fault = std::get_if<ConfigFault>(&checked)) {
        print(err, "WARNING: " + fault_text(path, *fault) + not_started(fault_remedy(*fault)));
        return std::nullopt;
    }
    if (existed) print(out, "Config loaded: " + path);
    return std::get<FileConfig>(std::move(checked));
}

// Unknown keys stay ignored, but a misspelt one would silently leave its
// setting at the default.
void warn_of_unknown_keys(const std::vector<std::string>& keys, const std::string& path,
                          std::ostream& err) {
    for (const std::string& key : keys) {
        std::string line =
            "WARNING: Unknown key \"" + console_safe(key) + "\" in " + path + " is ignored";
        if (auto near = nearest_config_key(key))
            line += " \u2013 did you mean \"" + std::string(*near) + "\"?";
        print(err, line);
    }
}

// "open": true admits everyone, so a host who lists friends with passwords
// would otherwise believe them checked.
void warn_of_unchecked_whitelist(const ServerConfig& config, std::ostream& err) {
    if (!config.open || config.whitelist.empty()) return;
    const std::size_t count = config.whitelist.size();
    print(err, "WARNING: The whitelist (" + std::to_string(count) +
                   (count == 1 ? " name" : " names") +
                   ") is not checked because \"open\" is true: anyone can join, with any password "
                   "\u2013 set \"open\" to false, or remove it, to admit only the whitelist");
}

// Joining names are cut to max_name_scalars, so a longer name as written can
// never be matched by a player typing it.
void warn_of_unreachable_names(const std::map<std::string, std::string>& whitelist,
                               std::ostream& err) {
    for (const auto& [name, password] : whitelist) {
        if (first_scalars(name, max_name_scalars).size() == name.size()) continue;
        const std::string limit = std::to_string(max_name_scalars);
        print(err, "WARNING: Whitelist name \"" + console_safe(name) + "\" is longer than " +
                       limit + " characters \u2013 player names are cut to " + limit +
                       ", so this entry can never join");
    }
}

// Every value settled from the file as read and the environment.
ServerConfig settle(const FileConfig& file, const ConfigEnv& env, const std::string& path,
                    std::ostream& err) {
    ServerConfig config;
    const auto seed = file.seed ? seed_from_json(*file.seed) : std::nullopt;
    config.seed = seed ? *seed : clock_seed();
    config.seed_drawn = !seed;
    warn_of_unknown_keys(file.unknown_keys, path, err);
    if (file.whitelist) {
        warn_of_unreachable_names(*file.whitelist, err);
        // Map order is byte order of the names as written, so of two names that
        // differ only in case the one sorting last wins, whatever the file order.
        for (const auto& [name, password] : *file.whitelist) {
            config.whitelist[to_lower_full(name)] = password;
        }
    }
    config.open = file.open ? *file.open : config.whitelist.empty();
    warn_of_unchecked_whitelist(config, err);
    if (auto port = port_from_env(env.port)) {
        config.port = *port;
    } else if (file.port) {
        config.port = *file.port;
    }
    config.world_path = resolve_world_path(path, file.world.value_or(default_world));
    config.upnp = file.upnp.value_or(false);
    config.metrics = file.metrics.value_or(false);
    if (file.trusted_proxies) config.trusted_proxies = *file.trusted_proxies;
    config.bans_path = bans_path_for(path);
    if (file.backup_every_minutes) config.backup_every_minutes = *file.backup_every_minutes;
    if (file.backups_kept) config.backups_kept = *file.backups_kept;
    config.log_time = file.log_time.value_or(false);
    config.control_socket = control_socket_path(env);
    config.max_players = file.max_players.value_or(0);
    if (file.partial_messages_mib) config.partial_messages_mib = *file.partial_messages_mib;
    config.max_players_per_address = file.max_players_per_address.value_or(0);
    if (file.address_rate_factor) config.address_rate_factor = *file.address_rate_factor;
    if (file.states_max_mib) config.states_max_mib = *file.states_max_mib;
    if (file.new_names_per_address) config.new_names_per_address = *file.new_names_per_address;
    config.compression = file.compression.value_or(false);
    config.relay_batch_ms = file.relay_batch_ms.value_or(0);
    config.motd = file.motd.value_or("");
    if (file.ops)
        for (const auto& name : *file.ops) config.ops.push_back(to_lower_full(name));
    return config;
}

}  // namespace

std::string config_file_path(const ConfigEnv& env) {
    if (env.config_path && is_valid_utf8(*env.config_path)) return *env.config_path;
    return default_config_path;
}

std::filesystem::path control_socket_path(const ConfigEnv& env) {
    if (env.control && !env.control->empty()) return *env.control;
    // An empty parent leaves it in the working directory, beside the file.
    return std::filesystem::path(config_file_path(env)).parent_path() / "tessaly.sock";
}

std::string mode_text(const ServerConfig& config) {
    if (config.open) return "open (anyone can join, no password)";
    return "whitelist (" + std::to_string(config.whitelist.size()) + " players with password)";
}

std::optional<ServerConfig> load_config(const ConfigEnv& env, std::ostream& out,
                                        std::ostream& err) {
    const std::string path = config_file_path(env);
    const std::optional<FileConfig> read = read_file_config(path, out, err);
    if (!read) return std::nullopt;
    ServerConfig config = settle(*read, env, path, err);
    // Once, at the start: the environment does not change while the server runs.
    if (env.port && !env.port->empty() && !port_from_env(env.port)) {
        const std::string shown =
            is_valid_utf8(*env.port) ? console_safe(*env.port) : "(not UTF-8 text)";
        const std::string source = read->port ? " from " + path : " (the default)";
        print(err, "WARNING: PORT=" + shown +
                       " is ignored: it is not a port number from 0 to 65535 "
                       "\u2013 listening on port " +
                       std::to_string(config.port) + source);
    }
    return config;
}

std::variant<ServerConfig, std::string> reread_config(const ConfigEnv& env, std::ostream& err) {
    const std::string path = config_file_path(env);
    auto read = read_config_file(path);
    if (std::holds_alternative<ConfigFileMissing>(read)) return path + " does not exist";
    if (auto* unreadable = std::get_if<ConfigFileUnreadable>(&read))
        return unreadable_text(path, unreadable->reason);
    auto checked = check_file_config(std::get<std::string>(read));
    if (auto* fault = std::get_if<ConfigFault>(&checked)) return fault_text(path, *fault);
    return settle(std::get<FileConfig>(checked), env, path, err);
}

}  // namespace tessaly
