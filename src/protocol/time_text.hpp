// Spans of time and moments as the operator reads and types them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// The longest span a timed ban or mute takes: ten years.
inline constexpr std::chrono::seconds longest_duration{std::chrono::days(3650)};

// A span as typed: a whole number and one unit, "30s", "10m", "2h", "7d".
// Nothing for anything else, for zero and for more than longest_duration.
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

// A span of time as list, status and the bans show it: 42s, 3m 05s, 2h 07m, 3d 02h.
std::string duration_text(std::chrono::seconds time);

// A moment as the operator and the players read it: "2026-12-20 14:03:07 UTC".
std::string moment_text(std::chrono::system_clock::time_point at);

}  // namespace tessaly
