#include "game/tick.hpp"

#include <cmath>
#include <exception>
#include <string_view>
#include <vector>

#include "game/hub.hpp"
#include "protocol/metrics.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

// Joins the players' kept elements; "pos" writes its player's element at once,
// so only fields changed some other way are written again here.
void Hub::send_snapshot() {
    SharedText text;
    try {
        std::vector<std::string_view> entries;
        entries.reserve(players_.size());
        for (const auto& [pid, player] : players_) entries.push_back(player.snap_entry());
        // The snap is the game's clock: relays waiting for a batch go out with it.
        text = make_text(snap_text(entries), Delivery::at_once);
    } catch (const std::exception&) {
        return;  // as with broadcast: a snapshot that cannot be written reaches nobody
    }
    metrics::server_metrics().snap_bytes.set(static_cast<double>(text->size()));
    broadcast_text(text);
}

void Hub::expire_drops() {
    std::vector<std::uint32_t> expired;
    for (const auto& [gid, drop] : drops_) {
        if (tick_ - drop.born > drop_lifetime) expired.push_back(gid);
    }
    for (std::uint32_t gid : expired) {
        drops_.erase(gid);
        changed();
        broadcast(server::Gone{gid, std::nullopt});
    }
}

void Hub::on_tick() {
    tick_ += 1;
    time_ = std::fmod(time_ + time_step, 1.0);
    if (tick_ % ban_check_period == 0) expire_bans(std::chrono::system_clock::now());
    // With nobody connected the clock runs on, but nothing is sent or saved.
    if (players_.empty()) return;

    send_snapshot();
    if (tick_ % time_message_period == 0) broadcast(server::Time{time_});
    if (tick_ % drop_check_period == 0) expire_drops();
    if (tick_ % autosave_period == 0 && dirty_ && world_path_) save({.cause = SaveCause::autosave});
}

}  // namespace tessaly
