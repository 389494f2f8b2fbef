/*
 * Turns the configuration text into a FileConfig, or into the first fault found. The text is
 * parsed to a tree, and the offsets of the members are taken from the same text and matched to the
 * tree by index, so that a fault can give its place. Each member is looked up in one table and
 * handed to that key's reader, which checks type and range and fills one optional field; a field
 * still empty at the end means the key was absent or null. The search for the key nearest to a
 * misspelt one runs over the same table.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "config/member_spans.hpp"
#include "protocol/address_range.hpp"

namespace tessaly {

namespace {

using Fault = std::optional<std::string>;

// What a reader needs to place its fault: the whole file text, and the offset of its value counted
// from the start of that text. The text is a view, so the caller's string must outlive it.
struct Place {
    std::string_view text;
    std::size_t value_at;
};

// The offset is separate from place.value_at because a reader may point deeper: read_whitelist
// gives the offset of a single password.
std::string at(Place place, std::size_t offset, std::string_view what) {
    return std::string(what) + " at " + json_position(place.text, offset);
}

Fault read_port(const JsonNode& value, Place place, FileConfig& file) {
    const JsonNumber* number = value.as_number();
    const auto port = number ? number->signed_integer() : std::nullopt;
    if (!port || *port < 0 || *port > 65535) {
        return at(place, place.value_at, "\"port\" must be an integer from 0 to 65535");
    }
    // Lossless only because the range was checked first: 65536 would otherwise turn into port 0.
    file.port = static_cast<std::uint16_t>(*port);
    return std::nullopt;
}

// Keeps the node whatever its type, so a seed never makes the file invalid; whether it is usable
// is left to whoever settles the configuration.
Fault read_seed(const JsonNode& value, Place, FileConfig& file) {
    file.seed = value;
    return std::nullopt;
}

Fault read_flag(const JsonNode& value, Place place, std::optional<bool>& flag,
                std::string_view what) {
    // A pointer tells a false value apart from a value that is no boolean: 1 and "true" both give
    // null here and are refused.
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

// An empty string passes and is stored, which stays distinct from an absent key.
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
    // Filled aside and moved into the record only once every password has proved to be a string.
    std::map<std::string, std::string> names;
    for (std::size_t j = 0; j < entries->size(); ++j) {
        const auto& [name, password] = (*entries)[j];
        const std::string* text = password.as_string();
        if (!text) {
            // Points at the offending password itself, or at the start of the whole object when no
            // span exists for this index.
            const std::size_t offset = j < spans.size() ? spans[j].value : place.value_at;
            return at(place, offset, "\"whitelist\" passwords must be strings");
        }
        names[name] = *text;  // a name given twice: the later entry wins
    }
    file.whitelist = std::move(names);
    return std::nullopt;
}

// One bad entry refuses the whole list, and the fault points at the list, not at the entry. An
// empty list is accepted and differs from an absent key.
Fault read_trusted_proxies(const JsonNode& value, Place place, FileConfig& file) {
    const std::string fault = "\"trusted_proxies\" must be a list of IP addresses or networks";
    const JsonArray* entries = value.as_array();
    if (!entries) return at(place, place.value_at, fault);
    std::vector<std::string> ranges;
    for (const JsonNode& entry : *entries) {
        const std::string* text = entry.as_string();
        // The parsed range serves only as a check here; the text is what gets stored.
        if (!text || !parse_address_range(*text)) return at(place, place.value_at, fault);
        ranges.push_back(*text);
    }
    file.trusted_proxies = std::move(ranges);
    return std::nullopt;
}

Fault read_backup_every_minutes(const JsonNode& value, Place place, FileConfig& file) {
    const JsonNumber* number = value.as_number();
    // The -1 stands for a value that is no number; it is neither 0 nor inside the period's bounds.
    const double minutes = number ? number->d : -1;
    // Zero lies below the minimum and is let through separately: 0 and 0.01 pass, 0.005 and -1 do
    // not.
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
    // Compared before the cast below, so the narrowing to 32 bits cannot change the value.
    if (!count || *count > most) return at(place, place.value_at, std::string(fault));
    field = static_cast<std::uint32_t>(*count);
    return std::nullopt;
}

// The message spells out the bound as text, so it has to change together with max_backups_kept.
// The same holds for the other readers with a named limit.
Fault read_backups_kept(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.backups_kept, max_backups_kept,
                      "\"backups_kept\" must be an integer from 0 (keep all) to 100000");
}

Fault read_max_players(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.max_players, UINT32_MAX,
                      "\"max_players\" must be a whole number from 0 (no limit) to 4294967295");
}

Fault read_max_players_per_address(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.max_players_per_address, UINT32_MAX,
                      "\"max_players_per_address\" must be a whole number from 0 (no limit) to "
                      "4294967295");
}

// A whole number from 1 to `most`.
Fault read_positive(const JsonNode& value, Place place, std::optional<std::uint32_t>& field,
                    std::uint32_t most, std::string_view fault) {
    if (Fault fault_text = read_count(value, place, field, most, fault)) return fault_text;
    if (*field == 0) {
        // read_count has already stored the 0, so it is taken out again and a refused value does
        // not stay in the record.
        field.reset();
        return at(place, place.value_at, std::string(fault));
    }
    return std::nullopt;
}

Fault read_address_rate_factor(const JsonNode& value, Place place, FileConfig& file) {
    return read_positive(value, place, file.address_rate_factor, max_address_rate_factor,
                         "\"address_rate_factor\" must be a whole number from 1 to 1000");
}

Fault read_states_max_mib(const JsonNode& value, Place place, FileConfig& file) {
    return read_positive(value, place, file.states_max_mib, max_states_mib,
                         "\"states_max_mib\" must be a whole number of MiB from 1 to 1048576");
}

Fault read_new_names_per_address(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.new_names_per_address, UINT32_MAX,
                      "\"new_names_per_address\" must be a whole number from 0 (no limit) to "
                      "4294967295");
}

// Checks both ends itself, since read_count accepts everything from 0 up: 15 is refused, 16 and
// 1048576 pass.
Fault read_partial_messages_mib(const JsonNode& value, Place place, FileConfig& file) {
    const JsonNumber* number = value.as_number();
    const auto mib = number ? number->unsigned_integer() : std::nullopt;
    if (!mib || *mib < min_partial_messages_mib || *mib > max_partial_messages_mib) {
        return at(place, place.value_at,
                  "\"partial_messages_mib\" must be a whole number from 16 to 1048576");
    }
    file.partial_messages_mib = static_cast<std::uint32_t>(*mib);
    return std::nullopt;
}

Fault read_compression(const JsonNode& value, Place place, FileConfig& file) {
    return read_flag(value, place, file.compression, "\"compression\" must be true or false");
}

Fault read_relay_batch_ms(const JsonNode& value, Place place, FileConfig& file) {
    return read_count(value, place, file.relay_batch_ms, max_relay_batch_ms,
                      "\"relay_batch_ms\" must be a whole number of milliseconds from 0 (off) to "
                      "1000");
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
    // A value that is no list skips the loop, and an entry that is no string ends it early; both
    // are reported once, below.
    for (std::size_t i = 0; entries && i < entries->size(); ++i) {
        const std::string* name = (*entries)[i].as_string();
        if (!name) break;
        names.push_back(*name);
    }
    // Fewer names than entries means the loop stopped early: ["a", 5, "b"] leaves 1 name for 3
    // entries. An empty list gives 0 for 0 and passes.
    if (!entries || names.size() != entries->size())
        return at(place, place.value_at, "\"ops\" must be a list of player names");
    file.ops = std::move(names);
    return std::nullopt;
}

// Every key the server reads, with its reader: a new key is added here alone,
// and the warning of unknown keys knows it from then on.
struct Field {
    std::string_view key;
    // Called only for values other than null. Fills the key's field and returns nothing, or
    // returns the fault text with its place.
    Fault (*read)(const JsonNode&, Place, FileConfig&);
};

// The order decides ties in nearest_config_key, and the size sets how many flags check_file_config
// keeps for repeated keys.
constexpr auto fields = std::to_array<Field>({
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
    {"partial_messages_mib", read_partial_messages_mib},
    {"max_players_per_address", read_max_players_per_address},
    {"address_rate_factor", read_address_rate_factor},
    {"states_max_mib", read_states_max_mib},
    {"new_names_per_address", read_new_names_per_address},
    {"compression", read_compression},
    {"relay_batch_ms", read_relay_batch_ms},
    {"motd", read_motd},
    {"ops", read_ops},
});

}  // namespace

namespace {

// Case and up to two letters added, dropped or changed: "Open", "prot", "max_player".
constexpr std::size_t max_suggested_distance = 2;

// Letters to add, drop or change to turn `a` into `b`, ASCII case ignored; any
// count beyond `most` is given as most + 1.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t most) {
    // One edit changes the length by at most one, so the difference in length is a lower bound.
    // "op" against "whitelist" differs by 7, which returns 3 for a limit of 2 without filling the
    // table.
    const std::size_t longer = std::max(a.size(), b.size()), shorter = std::min(a.size(), b.size());
    if (longer - shorter > most) return most + 1;
    // Lowers A to Z by hand, since std::tolower depends on the locale and is undefined for
    // negative char values.
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    // Two rows of the edit table are enough: row[j] is the cost of turning the first i - 1 letters
    // of `a` into the first j of `b`, and next[j] the same for i letters.
    std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        next[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Moving on by one letter in both strings costs nothing when the letters match. Two
            // swapped letters count as two changes, so "prot" is 2 away from "port".
            const std::size_t change = row[j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
            // The cheapest of changing a letter, dropping one from `a` and adding one from `b`.
            next[j] = std::min({change, row[j] + 1, next[j - 1] + 1});
        }
        // The finished row becomes the previous one; the old contents of `next` are overwritten
        // from index 0 in the following pass.
        std::swap(row, next);
    }
    return std::min(row[b.size()], most + 1);
}

// Members longer than this are not quoted in a fault: the place says where they are.
constexpr std::size_t max_shown_value = 40;

// The value as written in the file, or an empty string when it is too long. An object is left out
// at any length, so the passwords in a whitelist object are not quoted.
std::string shown_value(std::string_view text, MemberSpan span) {
    // Must come before the subtraction, which would wrap for a reversed span, and before substr,
    // which throws when it starts past the end. An empty span, used when a member has no known
    // place, also ends here.
    if (span.end <= span.value || span.end > text.size()) return {};
    const std::string_view value = text.substr(span.value, span.end - span.value);
    if (value.size() > max_shown_value || value.starts_with('{')) return {};
    return std::string(value);
}

}  // namespace

// The returned view points at a literal in the table, so it stays valid after `key` is gone.
std::optional<std::string_view> nearest_config_key(std::string_view key) {
    std::optional<std::string_view> nearest;
    // One past the limit, so that only distances 0 to 2 can beat it.
    std::size_t best = max_suggested_distance + 1;
    for (const Field& field : fields) {
        const std::size_t distance = edit_distance(key, field.key, max_suggested_distance);
        // Strictly less, so the earlier table entry wins a tie: "opn" is one edit from both "open"
        // and "ops", and "open" is given.
        if (distance < best) {
            best = distance;
            nearest = field.key;
        }
    }
    return nearest;
}

// Faults of the whole text come first, then the members in file order; the first fault ends the
// check and the partly filled record is dropped.
std::variant<FileConfig, ConfigFault> check_file_config(std::string_view text) {
    using Kind = ConfigFault::Kind;
    // Editors that add one hide it, and the reader's "syntax error" would not tell.
    if (text.starts_with("\xEF\xBB\xBF"))
        return ConfigFault{Kind::syntax, "a byte-order mark at line 1 column 1", {}};
    auto parsed = parse_json(text);
    if (const JsonError* error = std::get_if<JsonError>(&parsed))
        return ConfigFault{Kind::syntax, error->what, {}};
    const JsonNode& root = std::get<JsonNode>(parsed);
    const std::size_t root_at = document_start(text);
    const JsonMembers* members = root.as_object();
    if (!members)
        return ConfigFault{Kind::syntax,
                           "the file must hold one JSON object at " + json_position(text, root_at),
                           {}};

    // The k-th span is taken to belong to the k-th member, so both must keep file order and hold
    // repeated keys as separate entries.
    const auto spans = member_spans(text, root_at);
    std::array<bool, fields.size()> seen{};
    FileConfig file;
    for (std::size_t k = 0; k < members->size(); ++k) {
        const auto& [key, value] = (*members)[k];
        // Without a span of its own, a member's faults are placed at the root object, and the
        // empty range makes shown_value return nothing.
        const MemberSpan span = k < spans.size() ? spans[k] : MemberSpan{root_at, root_at, root_at};
        bool known = false;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (key != fields[f].key) continue;
            known = true;
            if (seen[f])
                return ConfigFault{
                    Kind::twice,
                    "\"" + key + "\" given twice at " + json_position(text, span.key),
                    {}};
            // Set before the null test, so "port": null followed by "port": 80 still counts as
            // given twice.
            seen[f] = true;
            if (value.is_null()) break;  // null counts as absent
            if (Fault fault = fields[f].read(value, Place{text, span.value}, file))
                return ConfigFault{Kind::value, *fault, shown_value(text, span)};
            break;
        }
        const auto& unknown = file.unknown_keys;
        // An unknown key does not fail the file, even when repeated; it is listed once, at its
        // first appearance.
        if (!known && std::find(unknown.begin(), unknown.end(), key) == unknown.end())
            file.unknown_keys.push_back(key);
    }
    return file;
}

// Drops the fault's kind and quoted value, and keeps the description with its place.
std::variant<FileConfig, std::string> parse_file_config(std::string_view text) {
    auto checked = check_file_config(text);
    if (auto* fault = std::get_if<ConfigFault>(&checked)) return std::move(fault->what);
    return std::get<FileConfig>(std::move(checked));
}

}  // namespace tessaly
