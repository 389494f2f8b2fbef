// "drop" and "take": the item drops lying in the world.
#include <algorithm>
#include <cmath>

#include "game/game_messages.hpp"
#include "game/hub.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

// Removes the oldest drop (the first in map order among equals) and tells everyone.
void Hub::evict_oldest_drop() {
    auto oldest = drops_.begin();
    for (auto it = drops_.begin(); it != drops_.end(); ++it) {
        if (it->second.born < oldest->second.born) oldest = it;
    }
    const std::uint32_t gid = oldest->first;
    drops_.erase(oldest);
    broadcast(server::Gone{gid, std::nullopt});
}

// "drop": a new drop, announced to everyone; the oldest gives way at MAX_DROPS.
void Hub::on_drop(const client::Drop& msg) {
    if (drops_.size() >= MAX_DROPS) evict_oldest_drop();

    const std::uint32_t gid = next_gid_;
    next_gid_ = gid + 1;  // unsigned: wraps to 0

    DropInfo info{gid,     msg.d,  msg.x,  msg.y,  msg.z, msg.item, std::min(msg.n, max_stack),
                  msg.dur, msg.vx, msg.vy, msg.vz, msg.pd};
    broadcast(server::Drop{info});

    // Only the stack's own number outlives the throw.
    info.vx = info.vy = info.vz = info.pd = std::nullopt;
    drops_.insert_or_assign(gid, StoredDrop{std::move(info), tick_});
    changed();
}

// "take": the drop goes to a player in its dimension within pickup_radius across.
void Hub::on_take(std::uint32_t pid, const client::Take& msg) {
    const Player* p = find_player(pid);
    if (!p) return;
    auto drop = drops_.find(msg.gid);
    if (drop == drops_.end()) return;
    const DropInfo& info = drop->second.info;
    if (info.d != p->d) return;
    const double dx = info.x - p->x, dz = info.z - p->z;
    if (!(std::sqrt(dx * dx + dz * dz) <= pickup_radius)) return;
    drops_.erase(drop);
    changed();
    broadcast(server::Gone{msg.gid, pid});
}

}  // namespace tessaly
