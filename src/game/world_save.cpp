// The hub's side of its saves: what a save takes under the lock, and what an
// ended save changes when it comes back.
#include "game/hub.hpp"

#include <utility>

#include "disk/world_saver.hpp"
#include "protocol/console.hpp"

namespace tessaly {

WorldSnapshot Hub::world_snapshot() {
    WorldSnapshot world;
    world.seed = seed_;
    world.time = time_;
    world.edits_text = edits_.kept_json();
    if (!world.edits_text) world.edits = edits_.share();
    world.states = states_.share();
    world.drops.reserve(drops_.size());
    for (const auto& [gid, drop] : drops_) world.drops.push_back(drop.info);
    return world;
}

void Hub::save_world(SavedLine line) {
    if (!world_path_ || !saves_.saver || !saves_.to_hub) return;
    const std::uint64_t written = changes_;
    saves_.saver->save(world_snapshot(), *world_path_,
                       [line, path = *world_path_, to_hub = saves_.to_hub, written](bool saved) {
                           if (!saved) return;
                           if (line == SavedLine::with_path)
                               console_line("World saved: " + path.string());
                           else if (line == SavedLine::autosave)
                               console_line("World saved (autosave)");
                           to_hub([written](Hub& hub) { hub.saved(written); });
                       });
}

void Hub::saved(std::uint64_t written) {
    // An edit made meanwhile is not in the file: it stays to save.
    if (changes_ == written) dirty_ = false;
}

}  // namespace tessaly
