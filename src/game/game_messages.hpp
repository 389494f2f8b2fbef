// Every in-game message of an admitted player: its checks, its changes to the
// hub and the messages it causes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/hub.hpp"
#include "game/outbox.hpp"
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

// Handles one message of the admitted player `own_pid` under the hub's lock:
// every check (those of check_before_lock included), change and send. A
// message that breaks a rule changes nothing and sends nothing.
void handle_game_message(Hub& hub, ClientMsg& msg, std::uint32_t own_pid, const OutboxPtr& own);

}  // namespace tessaly
