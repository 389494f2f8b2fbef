/*
 * Moves a loaded world into the hub in place of its edits, states and drops.
 */
#include <utility>

#include "game/hub.hpp"

namespace tessaly {

void Hub::install_world(LoadedWorld world) {
    if (world.time) time_ = *world.time;
    edits_ = std::move(world.edits);
    states_ = std::move(world.states);
    drops_.clear();
    for (DropInfo& info : world.drops) {
        // Copied first, since `info` is moved from in the next statement.
        const std::uint32_t gid = info.gid;
        drops_.insert_or_assign(gid, StoredDrop{std::move(info), 0});
    }
    next_gid_ = static_cast<std::uint32_t>(world.drops.size());
}

}  // namespace tessaly
