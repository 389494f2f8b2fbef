// The game clock: one 100 ms tick of the ticker's work on the hub.
#pragma once

#include <cstdint>

#include "game/hub.hpp"

namespace tessaly {

inline constexpr double time_step = 1.0 / 4800;  // one day is 4800 ticks
inline constexpr std::uint64_t time_message_period = 100;
inline constexpr std::uint64_t drop_check_period = 10;
inline constexpr std::uint64_t drop_lifetime = 3000;  // ticks a drop outlives at most
inline constexpr std::uint64_t autosave_period = 600;

// Advances tick and time; while players are connected, sends "snap" every
// tick, "time" every time_message_period ticks, "gone" for expired drops
// every drop_check_period ticks, and saves a changed world every
// autosave_period ticks. Called under the hub's lock.
void run_tick(Hub& hub);

}  // namespace tessaly
