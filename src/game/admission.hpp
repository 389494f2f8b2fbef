// Admission of a joining player and its leave (Hub::on_join, Hub::on_leave
// and the operator's Hub::kick, defined in admission.cpp): the deny texts and
// the password rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

inline constexpr std::string_view deny_not_whitelisted = "You are not on this server's whitelist.";
inline constexpr std::string_view deny_wrong_password =
    "Wrong password (set in the server's server-config.json).";
inline constexpr std::string_view deny_name_playing = "This name is already playing.";
inline constexpr std::string_view deny_too_many_wrong_passwords =
    "Too many wrong passwords \u2013 try again in a minute.";
inline constexpr std::string_view deny_banned = "You are banned from this server.";

// deny_banned, then when a timed ban ends ("The ban ends 2026-12-21 14:03:07
// UTC."), then a space and the reason when the operator gave one. `until` is
// in the bans file's form; empty for a ban without an end.
std::string banned_text(std::string_view reason, std::string_view until = {});

// What a muted player is told of a chat that reached nobody: "You are muted
// for 9m 58s: spam." (until `now`; no time for a mute without an end).
std::string muted_text(std::string_view reason, std::string_view until,
                       std::chrono::system_clock::time_point now);

inline constexpr std::string_view deny_server_full = "The server is full.";
inline constexpr std::string_view deny_address_full =
    "Too many players from your address are already playing.";
inline constexpr std::string_view deny_new_names =
    "Too many new players from your address \u2013 try again later.";

// What a kicked player is told when the operator gave no reason.
inline constexpr std::string_view kicked_without_reason = "You were kicked from the server.";
// The Close code of a kick: the player broke the server's rules.
inline constexpr std::uint16_t kick_close_code = 1008;

// Equal texts, compared without an early exit: every byte of the longer
// length is looked at, so the time taken does not tell how much matched.
bool same_password(std::string_view given, std::string_view expected);

}  // namespace tessaly
