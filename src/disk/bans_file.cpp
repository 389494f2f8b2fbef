/*
 * Turns the bans file's JSON into a `Bans` value and back, and loads and replaces the file on
 * disk. `load_bans` reads the text and gives it to `parse_bans`, which sends each section to its
 * own reader; the first fault travels up as text and ends in one warning line. The readers
 * normalise what a person may have written by hand, so the maps hold the same key forms that
 * `ban_address_key` and `ban_network_key` produce. In the other direction `bans_document` builds
 * the text and `write_bans_file` puts it in place. Nothing is kept between calls.
 */
#include "disk/bans_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "disk/config_file_io.hpp"
#include "disk/durable_file.hpp"
#include "protocol/address_range.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/console.hpp"
#include "protocol/ip_address.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

namespace {

using Fault = std::optional<std::string>;

// A key of the file in a fault description, safe for the terminal.
std::string in_quotes(std::string_view text) {
    // The text is made safe first and the quotes are added afterwards, so the quotes around it are
    // this function's own.
    std::string quoted = "\"";
    quoted += console_safe(text);
    quoted += '"';
    return quoted;
}

// A record's members by key, each key at most once; null counts as absent.
// The key names of `wanted` get their values (or null) in `found`.
template <std::size_t N>
Fault pick(const JsonMembers& members, const std::array<std::string_view, N>& wanted,
           std::array<const JsonNode*, N>& found, std::string_view where) {
    // The pointers put in `found` point into `members`, so they are good only as long as the
    // parsed tree lives.
    found.fill(nullptr);
    std::array<bool, N> seen{};
    for (const auto& [key, value] : members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key != wanted[i]) continue;
            // A key counts as seen even when its value is null, so `"at":null` followed by
            // `"at":"..."` is still a fault. Keys outside `wanted` are passed over, repeated or
            // not.
            if (seen[i]) return in_quotes(key) + " given twice" + std::string(where);
            seen[i] = true;
            if (!value.is_null()) found[i] = &value;
        }
    }
    return std::nullopt;
}

// The strings of one ban record; `name` is null for an address's ban.
Fault read_ban(const JsonNode& value, std::string* name, std::string& reason, std::string& at,
               std::string& until, const std::string& where) {
    // A member that is absent leaves its target untouched, which lets the caller put a default
    // there beforehand, as `read_names` does with the name.
    const JsonMembers* members = value.as_object();
    if (!members) return "the ban" + where + " must be an object";
    constexpr std::array<std::string_view, 4> keys{"name", "reason", "at", "until"};
    std::array<const JsonNode*, 4> found{};
    if (Fault fault = pick(*members, keys, found, " in the ban" + where)) return fault;
    std::string* targets[] = {name, &reason, &at, &until};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // With a null `name` target, a "name" member in an address's or network's ban is ignored
        // whatever its type, though giving it twice is still refused by `pick`.
        if (!found[i] || !targets[i]) continue;
        const std::string* text = found[i]->as_string();
        if (!text) return in_quotes(keys[i]) + " must be a string in the ban" + where;
        *targets[i] = *text;
    }
    // An end that cannot be read would hold the ban for good, or lift it at once.
    if (!until.empty() && !parse_ban_time(until))
        return "\"until\" must be a time such as 2026-12-21T14:03:07Z in the ban" + where;
    return std::nullopt;
}

// "names" or "mutes": records keyed by name.
Fault read_names(const JsonNode& value, std::map<std::string, NameBan>& names,
                 std::string_view what) {
    const std::string in_what = " in " + in_quotes(what);
    const JsonMembers* entries = value.as_object();
    if (!entries) return in_quotes(what) + " must be an object";
    for (const auto& [written, ban] : *entries) {
        NameBan entry;
        // The default for a record without "name": the key as written is then the name shown.
        entry.name = written;
        if (Fault fault = read_ban(ban, &entry.name, entry.reason, entry.at, entry.until,
                                   " of " + in_quotes(written) + in_what)) {
            return fault;
        }
        // The key a joining player of that name gets: hand-written entries
        // in any case, or longer than a shown name, still apply. A key the
        // server wrote is its shown name lowered, which lowering may have
        // made longer than a shown name ("İ"): it is kept as it stands.
        const bool as_written = to_lower_full(entry.name) == written;
        // Key "ann" with name "Ann" lowers to its own key and is kept. Key "Ann" without a name
        // lowers to "ann", which differs from what was written, so it is cut to `max_name_scalars`
        // and stored under "ann". When two written keys come to the same stored key, the one read
        // later replaces the earlier.
        names[as_written ? written : to_lower_full(first_scalars(written, max_name_scalars))] =
            std::move(entry);
    }
    return std::nullopt;
}

// Different spellings of one address meet under one key, so "2001:DB8::1" and "2001:db8:0::1" are
// a single ban, and the one read later holds. One text that is no address rejects the whole
// section instead of being skipped, since a skipped ban would go unnoticed.
Fault read_addresses(const JsonNode& value, Bans& bans) {
    const JsonMembers* entries = value.as_object();
    if (!entries) return "\"addresses\" must be an object";
    for (const auto& [written, ban] : *entries) {
        auto key = ban_address_key(written);
        if (!key) return in_quotes(written) + " in \"addresses\" is not an IP address";
        AddressBan entry;
        if (Fault fault = read_ban(ban, nullptr, entry.reason, entry.at, entry.until,
                                   " of " + in_quotes(written) + " in \"addresses\"")) {
            return fault;
        }
        bans.addresses[*key] = std::move(entry);
    }
    return std::nullopt;
}

Fault read_networks(const JsonNode& value, Bans& bans) {
    const JsonMembers* entries = value.as_object();
    if (!entries) return "\"networks\" must be an object";
    for (const auto& [written, ban] : *entries) {
        AddressBan entry;
        if (Fault fault = read_ban(ban, nullptr, entry.reason, entry.at, entry.until,
                                   " of " + in_quotes(written) + " in \"networks\"")) {
            return fault;
        }
        // A network of one address is that address's ban, as `ban-ip` makes it.
        if (auto key = ban_network_key(written))
            bans.networks[*key] = std::move(entry);
        else if (auto address =
                     ban_address_key(std::string_view(written).substr(0, written.find('/')));
                 address && parse_address_range(written))
            bans.addresses[*address] = std::move(entry);
        else
            return in_quotes(written) + " in \"networks\" is not an IP network";
    }
    return std::nullopt;
}

// The members go out in ascending byte order (at, name, reason, until), which the calls here must
// keep because the order of the document rests on them. Empty strings are left out and read back
// as empty. A name is written whenever the pointer is given, even if it equals the key.
void write_ban(JsonWriter& out, const std::string* name, const std::string& reason,
               const std::string& at, const std::string& until) {
    out.begin_object();
    if (!at.empty()) {
        out.key("at");
        out.string(at);
    }
    if (name) {
        out.key("name");
        out.string(*name);
    }
    if (!reason.empty()) {
        out.key("reason");
        out.string(reason);
    }
    if (!until.empty()) {
        out.key("until");
        out.string(until);
    }
    out.end_object();
}

// The map iterates in ascending key order, so the entries need no sorting. Also used for mutes,
// which have the same record form.
void write_names(JsonWriter& out, std::string_view what,
                 const std::map<std::string, NameBan>& names) {
    out.key(what);
    out.begin_object();
    for (const auto& [key, ban] : names) {
        out.key(key);
        write_ban(out, &ban.name, ban.reason, ban.at, ban.until);
    }
    out.end_object();
}

// Serves both addresses and networks; the null name keeps "name" out of their records.
void write_addresses(JsonWriter& out, std::string_view what,
                     const std::map<std::string, AddressBan>& addresses) {
    out.key(what);
    out.begin_object();
    for (const auto& [address, ban] : addresses) {
        out.key(address);
        write_ban(out, nullptr, ban.reason, ban.at, ban.until);
    }
    out.end_object();
}

std::string error_text(int code) {
    return std::generic_category().message(code);
}

}  // namespace

std::optional<std::string> ban_address_key(std::string_view text) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return plain_address(address).to_string();
}

std::optional<std::string> ban_network_key(std::string_view text) {
    // A text without a slash is turned away here, whatever `parse_address_range` would make of it,
    // so a plain address is never keyed as a network.
    if (text.find('/') == std::string_view::npos) return std::nullopt;
    const auto range = parse_address_range(text);
    if (!range) return std::nullopt;
    if (const auto* v4 = std::get_if<ip::network_v4>(&*range)) {
        // The full prefix length, 32 here and 128 below for IPv6, means one single address.
        // Refusing it keeps such a ban out of the network map, so that it has one place only.
        if (v4->prefix_length() == 32) return std::nullopt;
        return v4->canonical().to_string();
    }
    const auto& v6 = std::get<ip::network_v6>(*range);
    if (v6.prefix_length() == 128) return std::nullopt;
    return v6.canonical().to_string();
}

std::optional<std::chrono::system_clock::time_point> parse_ban_time(std::string_view text) {
    // Exactly the form ban_time_text writes.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    // The length is compared first, so the loop below can index `text` by the positions of
    // `shape`.
    if (text.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    // Reads decimal digits without checking them, so it may run only after the shape has matched.
    // For "2026-12-21T14:03:07Z", `number(5, 2)` gives 12 and `number(11, 2)` gives 14.
    const auto number = [&](std::size_t at, std::size_t length) {
        int n = 0;
        for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    const int hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
    // The shape lets through numbers no calendar or clock has. `date.ok()` refuses 2026-02-29,
    // since 2026 is no leap year, and an hour of 24 or a second of 60 is refused as well.
    if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}

// Whole seconds only: a fraction in `at` is lost, so reading the text back can give a slightly
// different moment. `gmtime_r` fills the local `utc` instead of a shared buffer, so calls on
// several threads do not disturb each other.
std::string ban_time_text(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::variant<Bans, std::string> parse_bans(std::string_view text) {
    // Tested before the JSON reader sees the text, so the operator is told of the invisible bytes
    // by name.
    if (text.starts_with("\xEF\xBB\xBF")) return "a byte-order mark at line 1 column 1";
    auto parsed = parse_json(text);
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) return error->what;
    const JsonMembers* members = std::get<JsonNode>(parsed).as_object();
    if (!members) return "the file must hold one JSON object";
    constexpr std::array<std::string_view, 4> keys{"names", "addresses", "networks", "mutes"};
    std::array<const JsonNode*, 4> found{};
    // Unknown sections are ignored, while one of these four given twice is a fault: keeping just
    // one of the two would silently drop bans.
    if (Fault fault = pick(*members, keys, found, "")) return *fault;
    Bans bans;
    Fault fault;
    if (found[0]) fault = read_names(*found[0], bans.names, "names");
    if (!fault && found[1]) fault = read_addresses(*found[1], bans);
    if (!fault && found[2]) fault = read_networks(*found[2], bans);
    if (!fault && found[3]) fault = read_names(*found[3], bans.mutes, "mutes");
    if (fault) return *fault;
    return bans;
}

// The sections must be written in this order, addresses, mutes, names, networks, to keep the keys
// ascending. Addresses and names appear even when empty; mutes and networks only when they hold
// something.
std::string bans_document(const Bans& bans) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    write_addresses(out, "addresses", bans.addresses);
    if (!bans.mutes.empty()) write_names(out, "mutes", bans.mutes);
    write_names(out, "names", bans.names);
    if (!bans.networks.empty()) write_addresses(out, "networks", bans.networks);
    out.end_object();
    return text;
}

// A bare "config.json" has an empty parent path, which gives the relative path "bans.json" in the
// working directory.
fs::path bans_path_for(const fs::path& config_path) {
    return config_path.parent_path() / "bans.json";
}

std::optional<Bans> load_bans(const fs::path& path, std::ostream& err) {
    // Returns nothing in every case, so a caller can print the warning and leave in one statement.
    const auto report = [&](const std::string& fault) {
        err << "WARNING: " << path.string() << fault << '\n' << std::flush;
        return std::nullopt;
    };
    auto read = read_regular_file(path);
    if (auto* failure = std::get_if<FileReadError>(&read)) {
        // Only ENOENT can mean that nobody is banned yet. Other failures, ENOTDIR among them, go
        // on to a report, because bans may exist that could not be read.
        if (failure->code == ENOENT) {
            // A link to nothing is a bans file gone astray, not a first start.
            if (auto target = link_text(path.string())) {
                return report(" could not be read (a link to " + console_safe(*target) +
                              ", which does not exist)" +
                              not_started("point the link at the bans file or remove it"));
            }
            return Bans{};  // nobody banned yet
        }
        // Code 0 is how `read_regular_file` marks a thing that opened but is neither a regular
        // file nor a directory, such as a pipe; there is no system error text for it.
        if (failure->code == 0)
            return report(" could not be read (not a regular file)" +
                          not_started("move what is in the way elsewhere"));
        const bool denied = failure->code == EACCES || failure->code == EPERM;
        return report(" could not be read (" + error_text(failure->code) + ")" +
                      not_started(denied ? "let the server's user read it"
                                         : "put the file right or move it elsewhere"));
    }
    auto parsed = parse_bans(std::get<std::string>(read));
    if (auto* fault = std::get_if<std::string>(&parsed)) {
        return report(" is not valid JSON (" + *fault + ")" +
                      not_started("correct it (strict JSON: no comments, no trailing commas, "
                                  "no byte-order mark) or move it elsewhere to lift every ban"));
    }
    return std::get<Bans>(std::move(parsed));
}

bool write_bans_file(const fs::path& path, std::string_view document, std::string& error) {
    // Through a link: the link stays, its target gets the new bans.
    const auto target = link_target(path, error);
    if (!target) return false;
    // The temporary file takes its place from the link's target, not from the link, so the later
    // rename stays within one directory and one filesystem.
    fs::path temp = *target;
    temp += ".tmp";
    // Created afresh, so that it is the owner's alone whatever was left there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        error = "remove " + temp.string() + ": " + error_text(errno);
        return false;
    }
    // Mode 0600 applies from the file's creation, so other users cannot open the new bans at any
    // moment. If only the directory flush fails, the rename has already happened: the result is
    // false although the new document is in place, and the unlink below finds nothing to remove.
    if (replace_file_durably(*target, temp, document, error, 0600)) return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace tessaly
