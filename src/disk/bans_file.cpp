#include "disk/bans_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "disk/config_file_io.hpp"
#include "disk/durable_file.hpp"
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
    found.fill(nullptr);
    std::array<bool, N> seen{};
    for (const auto& [key, value] : members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key != wanted[i]) continue;
            if (seen[i]) return in_quotes(key) + " given twice" + std::string(where);
            seen[i] = true;
            if (!value.is_null()) found[i] = &value;
        }
    }
    return std::nullopt;
}

// The strings of one ban record; `name` is null for an address's ban.
Fault read_ban(const JsonNode& value, std::string* name, std::string& reason, std::string& at,
               const std::string& where) {
    const JsonMembers* members = value.as_object();
    if (!members) return "the ban" + where + " must be an object";
    constexpr std::array<std::string_view, 3> keys{"name", "reason", "at"};
    std::array<const JsonNode*, 3> found{};
    if (Fault fault = pick(*members, keys, found, " in the ban" + where)) return fault;
    std::string* targets[] = {name, &reason, &at};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!found[i] || !targets[i]) continue;
        const std::string* text = found[i]->as_string();
        if (!text) return in_quotes(keys[i]) + " must be a string in the ban" + where;
        *targets[i] = *text;
    }
    return std::nullopt;
}

Fault read_names(const JsonNode& value, Bans& bans) {
    const JsonMembers* entries = value.as_object();
    if (!entries) return "\"names\" must be an object";
    for (const auto& [written, ban] : *entries) {
        NameBan entry;
        entry.name = written;
        if (Fault fault = read_ban(ban, &entry.name, entry.reason, entry.at,
                                   " of " + in_quotes(written) + " in \"names\"")) {
            return fault;
        }
        // The key a joining player of that name gets: hand-written entries
        // in any case, or longer than a shown name, still apply. A key the
        // server wrote is its shown name lowered, which lowering may have
        // made longer than a shown name ("İ"): it is kept as it stands.
        const bool as_written = to_lower_full(entry.name) == written;
        bans.names[as_written ? written : to_lower_full(first_scalars(written, max_name_scalars))] =
            std::move(entry);
    }
    return std::nullopt;
}

Fault read_addresses(const JsonNode& value, Bans& bans) {
    const JsonMembers* entries = value.as_object();
    if (!entries) return "\"addresses\" must be an object";
    for (const auto& [written, ban] : *entries) {
        auto key = ban_address_key(written);
        if (!key) return in_quotes(written) + " in \"addresses\" is not an IP address";
        AddressBan entry;
        if (Fault fault = read_ban(ban, nullptr, entry.reason, entry.at,
                                   " of " + in_quotes(written) + " in \"addresses\"")) {
            return fault;
        }
        bans.addresses[*key] = std::move(entry);
    }
    return std::nullopt;
}

void write_ban(JsonWriter& out, const std::string* name, const std::string& reason,
               const std::string& at) {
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
    out.end_object();
}

std::string error_text(int code) { return std::generic_category().message(code); }

}  // namespace

std::optional<std::string> ban_address_key(std::string_view text) {
    boost::system::error_code ec;
    const ip::address address = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return plain_address(address).to_string();
}

std::string ban_time_text(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::variant<Bans, std::string> parse_bans(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return "a byte-order mark at line 1 column 1";
    auto parsed = parse_json(text);
    if (const JsonError* error = std::get_if<JsonError>(&parsed)) return error->what;
    const JsonMembers* members = std::get<JsonNode>(parsed).as_object();
    if (!members) return "the file must hold one JSON object";
    constexpr std::array<std::string_view, 2> keys{"names", "addresses"};
    std::array<const JsonNode*, 2> found{};
    if (Fault fault = pick(*members, keys, found, "")) return *fault;
    Bans bans;
    Fault fault;
    if (found[0]) fault = read_names(*found[0], bans);
    if (!fault && found[1]) fault = read_addresses(*found[1], bans);
    if (fault) return *fault;
    return bans;
}

std::string bans_document(const Bans& bans) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.key("addresses");
    out.begin_object();
    for (const auto& [address, ban] : bans.addresses) {
        out.key(address);
        write_ban(out, nullptr, ban.reason, ban.at);
    }
    out.end_object();
    out.key("names");
    out.begin_object();
    for (const auto& [key, ban] : bans.names) {
        out.key(key);
        write_ban(out, &ban.name, ban.reason, ban.at);
    }
    out.end_object();
    out.end_object();
    return text;
}

fs::path bans_path_for(const fs::path& config_path) {
    return config_path.parent_path() / "bans.json";
}

std::optional<Bans> load_bans(const fs::path& path, std::ostream& err) {
    const auto report = [&](const std::string& fault) {
        err << "WARNING: " << path.string() << fault << '\n' << std::flush;
        return std::nullopt;
    };
    auto read = read_regular_file(path);
    if (auto* failure = std::get_if<FileReadError>(&read)) {
        if (failure->code == ENOENT) {
            // A link to nothing is a bans file gone astray, not a first start.
            if (auto target = link_text(path.string())) {
                return report(" could not be read (a link to " + console_safe(*target) +
                              ", which does not exist)" +
                              not_started("point the link at the bans file or remove it"));
            }
            return Bans{};  // nobody banned yet
        }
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
    fs::path temp = *target;
    temp += ".tmp";
    // Created afresh, so that it is the owner's alone whatever was left there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        error = "remove " + temp.string() + ": " + error_text(errno);
        return false;
    }
    if (replace_file_durably(*target, temp, document, error, 0600)) return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace tessaly
