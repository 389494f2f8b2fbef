/*
 * Advances the game by one tick: run_tick moves the clock, then sends the players a snapshot and
 * does the periodic work whose turn has come, all of it timed by hub.tick.
 */
#include "server/tick.hpp"

#include <cmath>
#include <vector>

#include "protocol/server_msg.hpp"

namespace tessaly {

namespace {

void send_snapshot(Hub& hub) {
    server::Snap snap;
    snap.p.reserve(hub.players.size());
    for (const auto& [pid, player] : hub.players) snap.p.push_back(player.info());
    hub.broadcast(snap);
}

void expire_drops(Hub& hub) {
    std::vector<std::uint32_t> expired;
    for (const auto& [gid, drop] : hub.drops) {
        // A drop exactly drop_lifetime ticks old still stays; it goes at the first check after
        // that.
        if (hub.tick - drop.born > drop_lifetime) expired.push_back(gid);
    }
    // Erased in a second pass, so the loop above never loses the entry it stands on.
    for (std::uint32_t gid : expired) {
        hub.drops.erase(gid);
        hub.dirty = true;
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
