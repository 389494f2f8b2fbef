// The ten messages a client sends, and their decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json_value.hpp"

namespace tessaly {

namespace client {

struct Join {
    std::string name;
    std::string pass;  // "" when absent
};
struct Pos {
    std::string d;
    double x = 0, y = 0, z = 0, yw = 0, pt = 0;
};
struct Set {
    std::string d;
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t id = 0;
};
struct Chat {
    std::string msg;
};
struct State {
    Json data;
    std::size_t text_size = 0;  // `data` as the server writes it, measured off the lock; 0: not yet
};
struct Hit {
    std::uint32_t target = 0;
    double dmg = 0, kx = 0, kz = 0;
    bool r = false;
};
struct Died {
    std::uint32_t by = 0;
};
struct Drop {
    std::string d;
    double x = 0, y = 0, z = 0;
    std::uint16_t item = 0, n = 0;
    std::optional<double> dur, vx, vy, vz, pd;
};
struct Take {
    std::uint32_t gid = 0;
};
struct Ping {
    double ts = 0;
};

}  // namespace client

using ClientMsg = std::variant<client::Join, client::Pos, client::Set, client::Chat, client::State,
                               client::Hit, client::Died, client::Drop, client::Take, client::Ping>;

struct DecodeError {
    std::string what;  // for diagnostics only; never sent to a peer
};

// Decodes the text of one WebSocket text message. Never throws.
std::variant<ClientMsg, DecodeError> decode_client_msg(std::string_view text);

// The "t" of the ClientMsg alternative at `index` ("join", "pos", ...).
std::string_view client_msg_tag(std::size_t index);

// Display names are cut to this many scalar values; the configuration warns
// of whitelist names that are longer.
inline constexpr std::size_t max_name_scalars = 16;

// The deepest "data" of a "state" that the decoder lets through: the message
// object around it takes one of the document's levels.
inline constexpr std::size_t state_max_depth = json_max_depth - 1;

}  // namespace tessaly
