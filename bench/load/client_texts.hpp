// The texts a simulated player sends, in the server's compact JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::load {

struct Pose {
    double x = 0, y = 0, z = 0, yw = 0, pt = 0;
};

// "pass" is left out when no password is given, as a client without one does.
std::string join_text(std::string_view name, const std::optional<std::string>& pass);
std::string pos_text(const Pose& p);  // always in "over"
std::string set_text(std::int32_t x, std::int32_t y, std::int32_t z, std::uint16_t id);
std::string chat_text(std::string_view msg);
std::string ping_text(double ts_ms);

// Where player `index` stands `seconds` into its walk: a slow circle of its
// own, 20 blocks from its neighbours', so the world sees steady movement.
Pose walk_pose(unsigned index, double seconds);

}  // namespace tessaly::load
