// The per-message handlers behind handle_game_message; each assumes the
// message has passed check_before_lock.
#pragma once

#include <cstdint>

#include "game/hub.hpp"
#include "protocol/client_msg.hpp"

namespace tessaly::handlers {

void on_hit(Hub& hub, const client::Hit& msg, std::uint32_t own_pid);
void on_died(Hub& hub, const client::Died& msg, std::uint32_t own_pid);
void on_drop(Hub& hub, const client::Drop& msg);
void on_take(Hub& hub, const client::Take& msg, std::uint32_t own_pid);

}  // namespace tessaly::handlers
