// The fourteen messages the server sends, the records inside them, and their
// exact text form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json_value.hpp"

namespace tessaly {

class JsonWriter;

struct PlayerInfo {
    std::uint32_t pid = 0;
    std::string name;
    std::string d;
    double x = 0, y = 0, z = 0, yw = 0, pt = 0;
};

struct DropInfo {
    std::uint32_t gid = 0;
    std::string d;
    double x = 0, y = 0, z = 0;
    std::uint16_t item = 0, n = 0;
    std::optional<double> dur, vx, vy, vz, pd;

    friend bool operator==(const DropInfo&, const DropInfo&) = default;
};

// One chunk's [cell index, block id] pairs, as "welcome" and the world file
// carry them.
using EditPairs = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

namespace server {

struct Welcome {
    std::uint32_t pid = 0;
    std::uint32_t seed = 0;
    double time = 0;
    std::vector<PlayerInfo> players;
    // The edits as their JSON object (protocol/edits_json.hpp), written once
    // and shared, so a large world's text is not written again at every join;
    // "{}" when null.
    std::shared_ptr<const std::string> edits_json;
    std::vector<DropInfo> drops;
    std::optional<Json> state;  // written as null when absent
};
struct PJoin {
    std::uint32_t pid = 0;
    std::string name;
};
struct PLeave {
    std::uint32_t pid = 0;
};
struct PDead {
    std::uint32_t pid = 0;
};
struct Set {
    std::string d;
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t id = 0;
    std::uint32_t by = 0;
};
struct Drop {
    DropInfo drop;
};
struct Gone {
    std::uint32_t gid = 0;
    std::optional<std::uint32_t> by;
};
struct Chat {
    std::uint32_t pid = 0;
    std::string name;
    std::string msg;
};
struct Hit {
    std::uint32_t from = 0;
    double dmg = 0, kx = 0, kz = 0;
};
struct Sys {
    std::string msg;
};
struct Deny {
    std::string msg;
};
struct Time {
    double v = 0;
};
struct Pong {
    double ts = 0;
};

}  // namespace server

// Every message but "snap", which the tick joins from each player's kept
// element (snap_text).
using ServerMsg = std::variant<server::Welcome, server::PJoin, server::PLeave, server::PDead,
                               server::Set, server::Drop, server::Gone, server::Chat, server::Hit,
                               server::Sys, server::Deny, server::Time, server::Pong>;

// Each ServerMsg alternative's "t", in the variant's order.
inline constexpr std::array<std::string_view, 13> server_msg_tags = {
    "welcome", "pjoin", "pleave", "pdead", "set",  "drop", "gone",
    "chat",    "hit",   "sys",    "deny",  "time", "pong"};
static_assert(server_msg_tags.size() == std::variant_size_v<ServerMsg>);
// The "t" of snap_text's message.
inline constexpr std::string_view snap_tag = "snap";

// The text of one WebSocket text message.
std::string encode_server_msg(const ServerMsg& msg);

// One element of "snap"'s "p", [pid,d,x,y,z,yw,pt], appended to out.
void append_snap_entry(std::string& out, std::uint32_t pid, std::string_view d, double x, double y,
                       double z, double yw, double pt);

// "snap" from elements written by append_snap_entry, in the given order.
std::string snap_text(std::span<const std::string_view> entries);

// A DropInfo's members on the wire: the seven required keys, then each
// optional one that has a value (written inside an already open object).
void write_drop_members(JsonWriter& out, const DropInfo& drop);

// Reads a drop object (world file): the seven required keys, optional ones
// absent or null meaning none, other keys ignored, a repeated key's later
// value counting. Nothing when a required key is missing or of the wrong kind.
std::optional<DropInfo> read_drop_info(const JsonNode& node);

}  // namespace tessaly
