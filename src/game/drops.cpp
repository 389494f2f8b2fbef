// "drop" and "take": the item drops lying in the world.
#include <algorithm>
#include <cmath>

#include "game/game_handlers.hpp"
#include "game/game_messages.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly::handlers {

namespace {

// Removes the oldest drop (the first in map order among equals) and tells everyone.
void evict_oldest(Hub& hub) {
    auto oldest = hub.drops.begin();
    for (auto it = hub.drops.begin(); it != hub.drops.end(); ++it) {
        if (it->second.born < oldest->second.born) oldest = it;
    }
    const std::uint32_t gid = oldest->first;
    hub.drops.erase(oldest);
    hub.broadcast(server::Gone{gid, std::nullopt});
}

}  // namespace

void on_drop(Hub& hub, const client::Drop& msg) {
    if (hub.drops.size() >= MAX_DROPS) evict_oldest(hub);

    const std::uint32_t gid = hub.next_gid;
    hub.next_gid = gid + 1;  // unsigned: wraps to 0

    DropInfo info{gid,     msg.d,  msg.x,  msg.y,  msg.z, msg.item, std::min(msg.n, max_stack),
                  msg.dur, msg.vx, msg.vy, msg.vz, msg.pd};
    hub.broadcast(server::Drop{info});

    // Only the stack's own number outlives the throw.
    info.vx = info.vy = info.vz = info.pd = std::nullopt;
    hub.drops.insert_or_assign(gid, StoredDrop{std::move(info), hub.tick});
    hub.mark_dirty();
}

void on_take(Hub& hub, const client::Take& msg, std::uint32_t own_pid) {
    auto taker = hub.players.find(own_pid);
    if (taker == hub.players.end()) return;
    auto drop = hub.drops.find(msg.gid);
    if (drop == hub.drops.end()) return;
    const Player& p = taker->second;
    const DropInfo& info = drop->second.info;
    if (info.d != p.d) return;
    const double dx = info.x - p.x, dz = info.z - p.z;
    if (!(std::sqrt(dx * dx + dz * dz) <= pickup_radius)) return;
    hub.drops.erase(drop);
    hub.mark_dirty();
    hub.broadcast(server::Gone{msg.gid, own_pid});
}

}  // namespace tessaly::handlers
