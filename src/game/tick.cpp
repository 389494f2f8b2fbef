#include "game/tick.hpp"

#include <cmath>
#include <exception>
#include <string_view>
#include <vector>

#include "protocol/server_msg.hpp"

namespace tessaly {

namespace {

// Joins the players' kept elements; "pos" writes its player's element at once,
// so only fields changed some other way are written again here.
void send_snapshot(Hub& hub) {
    SharedText text;
    try {
        std::vector<std::string_view> entries;
        entries.reserve(hub.players.size());
        for (const auto& [pid, player] : hub.players) entries.push_back(player.snap_entry());
        text = make_text(snap_text(entries));
    } catch (const std::exception&) {
        return;  // as with broadcast: a snapshot that cannot be written reaches nobody
    }
    hub.broadcast_text(text);
}

void expire_drops(Hub& hub) {
    std::vector<std::uint32_t> expired;
    for (const auto& [gid, drop] : hub.drops) {
        if (hub.tick - drop.born > drop_lifetime) expired.push_back(gid);
    }
    for (std::uint32_t gid : expired) {
        hub.drops.erase(gid);
        hub.mark_dirty();
        hub.broadcast(server::Gone{gid, std::nullopt});
    }
}

}  // namespace

void run_tick(Hub& hub) {
    hub.tick += 1;
    hub.time = std::fmod(hub.time + time_step, 1.0);
    // With nobody connected the clock runs on, but nothing is sent or saved.
    if (hub.players.empty()) return;

    send_snapshot(hub);
    if (hub.tick % time_message_period == 0) hub.broadcast(server::Time{hub.time});
    if (hub.tick % drop_check_period == 0) expire_drops(hub);
    if (hub.tick % autosave_period == 0 && hub.dirty && hub.world_path) hub.save_world();
}

}  // namespace tessaly
