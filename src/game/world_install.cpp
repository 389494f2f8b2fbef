#include "game/world_save.hpp"

#include <utility>

namespace tessaly {

void install_world(Hub& hub, LoadedWorld world) {
    if (world.time) hub.time = *world.time;
    hub.edits = std::move(world.edits);
    hub.states = std::move(world.states);
    hub.drops.clear();
    for (DropInfo& info : world.drops) {
        const std::uint32_t gid = info.gid;
        hub.drops.insert_or_assign(gid, StoredDrop{std::move(info), 0});
    }
    hub.next_gid = static_cast<std::uint32_t>(world.drops.size());
}

}  // namespace tessaly
