// The game clock: the periods of Hub::on_tick (defined in tick.cpp), one
// 100 ms tick of the ticker's work on the hub.
#pragma once

#include <cstdint>

namespace tessaly {

inline constexpr double time_step = 1.0 / 4800;  // one day is 4800 ticks
inline constexpr std::uint64_t time_message_period = 100;
inline constexpr std::uint64_t drop_check_period = 10;
// Timed bans and mutes are lifted within a second of their end, players or not.
inline constexpr std::uint64_t ban_check_period = 10;
inline constexpr std::uint64_t drop_lifetime = 3000;  // ticks a drop outlives at most
inline constexpr std::uint64_t autosave_period = 600;

}  // namespace tessaly
