// Admission of a joining player and its leave (Hub::on_join, Hub::on_leave
// and the operator's Hub::kick, defined in admission.cpp): the deny texts and
// the password rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/metrics.hpp"

namespace tessaly {

using metrics::DenyReason;

// What a denied join is told, by the reason /metrics counts it under.
constexpr std::string_view deny_text(DenyReason reason) {
    switch (reason) {
        case DenyReason::whitelist:
            return "You are not on this server's whitelist.";
        case DenyReason::password:
            return "Wrong password (set in the server's server-config.json).";
        case DenyReason::name_playing:
            return "This name is already playing.";
        case DenyReason::throttled:
            return "Too many wrong passwords \u2013 try again in a minute.";
        case DenyReason::banned:
            return "You are banned from this server.";
        case DenyReason::full:
            return "The server is full.";
        case DenyReason::address_full:
            return "Too many players from your address are already playing.";
        case DenyReason::new_names:
            return "Too many new players from your address \u2013 try again later.";
    }
    return {};
}

// The banned text, then when a timed ban ends ("The ban ends 2026-12-21 14:03:07
// UTC."), then a space and the reason when the operator gave one. `until` is
// in the bans file's form; empty for a ban without an end.
std::string banned_text(std::string_view reason, std::string_view until = {});

// What a muted player is told of a chat that reached nobody: "You are muted
// for 9m 58s: spam." (until `now`; no time for a mute without an end).
std::string muted_text(std::string_view reason, std::string_view until,
                       std::chrono::system_clock::time_point now);

// What a kicked player is told when the operator gave no reason.
inline constexpr std::string_view kicked_without_reason = "You were kicked from the server.";
// The Close code of a kick: the player broke the server's rules.
inline constexpr std::uint16_t kick_close_code = 1008;

// Equal texts, compared without an early exit: every byte of the longer
// length is looked at, so the time taken does not tell how much matched.
bool same_password(std::string_view given, std::string_view expected);

}  // namespace tessaly
