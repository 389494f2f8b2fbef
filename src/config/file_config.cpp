#include "protocol/address_range.hpp"
#include "config/config.hpp"
#include "config/member_spans.hpp"

#include <array>
#include <cstdint>

namespace tessaly {

namespace {

using Fault = std::optional<std::string>;

struct Place {
    std::string_view text;
    std::size_t value_at;
};

std::string at(Place place, std::size_t offset, std::string_view what) {
    return std::string(what) + " at " + json_position(place.text, offset);
}

Fault read_port(const JsonNode& value, Place place, FileConfig& file) {
    const JsonNumber* number = value.as_number();
    const auto port = number ? number->signed_integer() : std::nullopt;
    if (!port || *port < 0 || *port > 65535) {
        return at(place, place.value_at, "\"port\" must be an integer from 0 to 65535");
    }
    file.port = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

Fault read_seed(const JsonNode& value, Place, FileConfig& file) {
    file.seed = value;
    return std::nullopt;
}

Fault read_flag(const JsonNode& value, Place place, std::optional<bool>& flag, std::string_view what) {
    const bool* b = value.as_bool();
    if (!b) return at(place, place.value_at, what);
    flag = *b;
    return std::nullopt;
}

Fault read_open(const JsonNode& value, Place place, FileConfig& file) {
    return read_flag(value, place, file.open, "\"open\" must be true or false");
}

Fault read_upnp(const JsonNode& value, Place place, FileConfig& file) {
    return read_flag(value, place, file.upnp, "\"upnp\" must be true or false");
}

Fault read_log_time(const JsonNode& value, Place place, FileConfig& file) {
    return read_flag(value, place, file.log_time, "\"log_time\" must be true or false");
}

Fault read_metrics(const JsonNode& value, Place place, FileConfig& file) {
    return read_flag(value, place, file.metrics, "\"metrics\" must be true or false");
}

Fault read_world(const JsonNode& value, Place place, FileConfig& file) {
    const std::string* path = value.as_string();
    if (!path) return at(place, place.value_at, "\"world\" must be a string");
    file.world = *path;
    return std::nullopt;
}

Fault read_whitelist(const JsonNode& value, Place place, FileConfig& file) {
    const JsonMembers* entries = value.as_object();
    if (!entries) return at(place, place.value_at, "\"whitelist\" must be an object");
    const auto spans = member_spans(place.text, place.value_at);
    std::map<std::string, std::string> names;
    for (std::size_t j = 0; j < entries->size(); ++j) {
        const auto& [name, password] = (*entries)[j];
        const std::string* text = password.as_string();
        if (!text) {
            const std::size_t offset = j < spans.size() ? spans[j].value : place.value_at;
            return at(place, offset, "\"whitelist\" passwords must be strings");
        }
        names[name] = *text;  // a name given twice: the later entry wins
    }
    file.whitelist = std::move(names);
    return std::nullopt;
}

Fault read_trusted_proxies(const JsonNode& value, Place place, FileConfig& file) {
    const std::string fault = "\"trusted_proxies\" must be a list of IP addresses or networks";
    const JsonArray* entries = value.as_array();
    if (!entries) return at(place, place.value_at, fault);
    std::vector<std::string> ranges;
    for (const JsonNode& entry : *entries) {
        const std::string* text = entry.as_string();
        if (!text || !parse_address_range(*text)) return at(place, place.value_at, fault);
        ranges.push_back(*text);
    }
    file.trusted_proxies = std::move(ranges);
    return std::nullopt;
}

Fault read_backup_every_minutes(const JsonNode& value, Place place, FileConfig& file) {
    const JsonNumber* number = value.as_number();
    const double minutes = number ? number->d : -1;
    const bool period = minutes >= min_backup_minutes && minutes <= max_backup_minutes;
    if (!number || !(minutes == 0 || period)) {
        return at(place, place.value_at,
                  "\"backup_every_minutes\" must be 0 (off) or a number of minutes from 0.01 to "
                  "525600");
    }
    file.backup_every_minutes = minutes;
    return std::nullopt;
}

// A whole number from 0 to `most`; `fault` names the key and its range.
Fault read_count(const JsonNode& value, Place place, std::optional<std::uint32_t>& field,
                 std::uint32_t most, std::string_view fault) {
    const JsonNumber* number = value.as_number();
    const auto count = number ? number->unsigned_integer() : std::nullopt;
    if (!count || *count > most) return at(place, place.value_at, std::string(fault));
    field = static_cast<std::uint32_t>(*count);
    return std::nullopt;
}

Fault read_backups_kept(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.backups_kept, max_backups_kept,
                      "\"backups_kept\" must be an integer from 0 (keep all) to 100000");
}

Fault read_max_players(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.max_players, UINT32_MAX,
                      "\"max_players\" must be a whole number from 0 (no limit) to 4294967295");
}

Fault read_motd(const JsonNode& value, Place place, FileConfig& file) {
    const std::string* text = value.as_string();
    if (!text) return at(place, place.value_at, "\"motd\" must be a string");
    file.motd = *text;
    return std::nullopt;
}

Fault read_ops(const JsonNode& value, Place place, FileConfig& file) {
    const JsonArray* entries = value.as_array();
    std::vector<std::string> names;
    for (std::size_t i = 0; entries && i < entries->size(); ++i) {
        const std::string* name = (*entries)[i].as_string();
        if (!name) break;
        names.push_back(*name);
    }
    if (!entries || names.size() != entries->size())
        return at(place, place.value_at, "\"ops\" must be a list of player names");
    file.ops = std::move(names);
    return std::nullopt;
}

struct Field {
    std::string_view key;
    Fault (*read)(const JsonNode&, Place, FileConfig&);
};

constexpr std::array<Field, 14> fields{{
    {"port", read_port},
    {"seed", read_seed},
    {"open", read_open},
    {"upnp", read_upnp},
    {"world", read_world},
    {"whitelist", read_whitelist},
    {"trusted_proxies", read_trusted_proxies},
    {"max_players", read_max_players},
    {"backup_every_minutes", read_backup_every_minutes},
    {"backups_kept", read_backups_kept},
    {"log_time", read_log_time},
    {"metrics", read_metrics},
    {"motd", read_motd},
    {"ops", read_ops},
}};

}  // namespace

std::variant<FileConfig, std::string> parse_file_config(std::string_view text) {
    // Editors that add one hide it, and the reader's "syntax error" would not tell.
    if (text.starts_with("\xEF\xBB\xBF")) return "a byte-order mark at line 1 column 1";
    auto parsed = parse_json(text);
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) return error->what;
    const JsonNode& root = std::get<JsonNode>(parsed);
    const std::size_t root_at = document_start(text);
    const JsonMembers* members = root.as_object();
    if (!members) return "the file must hold one JSON object at " + json_position(text, root_at);

    const auto spans = member_spans(text, root_at);
    std::array<bool, fields.size()> seen{};
    FileConfig file;
    for (std::size_t k = 0; k < members->size(); ++k) {
        const auto& [key, value] = (*members)[k];
        const MemberSpan span = k < spans.size() ? spans[k] : MemberSpan{root_at, root_at};
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (key != fields[f].key) continue;
            if (seen[f]) return "\"" + key + "\" given twice at " + json_position(text, span.key);
            seen[f] = true;
            if (value.is_null()) break;  // null counts as absent
            if (Fault fault = fields[f].read(value, Place{text, span.value}, file)) return *fault;
            break;
        }
    }
    return file;
}

}  // namespace tessaly
