// The bans file: the names and addresses the operator has banned, kept beside
// the configuration file, read once at start-up and written whole after every
// change.
//
//   {"addresses":{"203.0.113.7":{"at":"2026-12-21T14:03:07Z","reason":"spam"}},
//    "names":{"ann":{"at":"2026-12-21T14:03:07Z","name":"Ann","reason":"griefing"}}}
//
// A name is keyed by its name key (full Unicode lower case), an address by its
// text as ban_address_key gives it. "reason" and "at" may be left out, as may
// "name" (the key is shown then); unknown keys are ignored. Written only when
// used: "networks" (keyed as ban_network_key gives them), "mutes" (keyed like
// "names") and a ban's "until" (when it ends, in the form of "at"; without it
// the ban holds until lifted).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace tessaly {

struct NameBan {
    std::string name;     // as it was shown when banned
    std::string reason;   // empty: none given
    std::string at;       // when, as "2026-12-21T14:03:07Z"; empty when unknown
    std::string until{};  // when it ends, in the same form; empty: never

    bool operator==(const NameBan&) const = default;
};

struct AddressBan {
    std::string reason;
    std::string at;
    std::string until{};

    bool operator==(const AddressBan&) const = default;
};

struct Bans {
    std::map<std::string, NameBan> names;         // name key -> ban
    std::map<std::string, AddressBan> addresses;  // ban_address_key -> ban
    std::map<std::string, AddressBan> networks;   // ban_network_key -> ban
    std::map<std::string, NameBan> mutes;         // name key -> mute

    bool operator==(const Bans&) const = default;
};

// The form an address is banned and looked up in: the address as the system
// writes it (lower-case hexadecimal, zeros compressed), an IPv4 address
// mapped into IPv6 as its IPv4 form. Nothing when the text is no IP address.
std::optional<std::string> ban_address_key(std::string_view address);

// The form a network is banned in: its text with the host bits cleared
// ("203.0.113.0/24", "2001:db8:1::/64"), a network of mapped IPv4 addresses as
// IPv4. Nothing when the text is no network, or a network of one address
// (that address is banned as an address).
std::optional<std::string> ban_network_key(std::string_view network);

// A moment as the file keeps it: UTC, "2026-12-21T14:03:07Z".
std::string ban_time_text(std::chrono::system_clock::time_point at);
// That text read back; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_ban_time(std::string_view text);

// Reads a bans document from memory (strict JSON); the error names the fault,
// with line and column where the reader knows them.
std::variant<Bans, std::string> parse_bans(std::string_view text);

// The compact document, keys in ascending byte order.
std::string bans_document(const Bans& bans);

// The bans file beside the configuration file at `config_path`.
std::filesystem::path bans_path_for(const std::filesystem::path& config_path);

// The bans at `path`: none when the file does not exist. Nothing, with one
// line on `err` naming the file, the fault and what to do, when it exists but
// cannot be read or is not a valid bans file: the server must not start then,
// since it would let in everyone the operator has banned.
std::optional<Bans> load_bans(const std::filesystem::path& path, std::ostream& err);

// Replaces the file at `path` (links followed) by `document` through a
// temporary file beside it, flushed to the disk; readable and writable by its
// owner only. False with the reason in `error`.
bool write_bans_file(const std::filesystem::path& path, std::string_view document,
                     std::string& error);

}  // namespace tessaly
