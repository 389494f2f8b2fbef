// The in-game messages of an admitted player (Hub::on_message and its
// handlers, defined in game_messages.cpp, combat.cpp and drops.cpp): their
// limits, and the checks that need only the message itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/client_msg.hpp"

namespace tessaly {

inline constexpr std::array<std::string_view, 3> accepted_dimensions = {"over", "nether", "end"};
inline constexpr std::size_t max_chat_scalars = 200;
inline constexpr double max_hit_damage = 12.0;
inline constexpr double max_knockback = 12.0;  // in either direction
inline constexpr double melee_reach = 8.0;
inline constexpr double ranged_reach = 80.0;
inline constexpr std::uint16_t max_stack = 64;
inline constexpr std::size_t MAX_DROPS = 1000;
inline constexpr double pickup_radius = 32.0;  // horizontal

// Exact, case-sensitive match of one of the three dimension names.
bool is_accepted_dimension(std::string_view d);

// The tests that need only the message itself; cuts a chat text to its first
// max_chat_scalars scalar values. False means drop the message unanswered.
bool check_before_lock(ClientMsg& msg);

}  // namespace tessaly
