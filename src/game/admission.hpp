// Admission of a joining player and its leave, each within one hold of the
// hub's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game/hub.hpp"
#include "game/outbox.hpp"
#include "protocol/client_msg.hpp"

namespace tessaly {

inline constexpr std::string_view deny_not_whitelisted = "You are not on this server's whitelist.";
inline constexpr std::string_view deny_wrong_password =
    "Wrong password (set in the server's server-config.json).";
inline constexpr std::string_view deny_name_playing = "This name is already playing.";
inline constexpr std::string_view deny_too_many_wrong_passwords =
    "Too many wrong passwords \u2013 try again in a minute.";

// Admits the player and returns its new pid: "welcome" on `own`, "pjoin" to
// the others, the console line, the Player inserted. Otherwise sends one
// "deny" on `own`, changes nothing else and returns nothing. `peer_address`,
// with the name, keys the slowing of password guesses.
std::optional<std::uint32_t> admit(Hub& hub, const client::Join& join, const OutboxPtr& own,
                                   const std::string& peer_address);

// Removes the player, prints its leave, broadcasts "pleave", and saves the
// world when the last player has gone and something changed.
void leave(Hub& hub, std::uint32_t pid);

// Equal texts, compared without an early exit: every byte of the longer
// length is looked at, so the time taken does not tell how much matched.
bool same_password(std::string_view given, std::string_view expected);

}  // namespace tessaly
