#include "game/world_save.hpp"

#include <utility>

#include "disk/world_saver.hpp"
#include "protocol/console.hpp"

namespace tessaly {

WorldSnapshot world_snapshot(Hub& hub) {
    WorldSnapshot world;
    world.seed = hub.seed;
    world.time = hub.time;
    world.edits_text = hub.edits.kept_json();
    if (!world.edits_text) world.edits = hub.edits.share();
    world.states = hub.states.share();
    world.drops.reserve(hub.drops.size());
    for (const auto& [gid, drop] : hub.drops) world.drops.push_back(drop.info);
    return world;
}

void Hub::save_world(SavedLine line) {
    if (!world_path || !saves.saver || !saves.to_hub) return;
    const std::uint64_t written = changes;
    saves.saver->save(world_snapshot(*this), *world_path,
                      [line, path = *world_path, to_hub = saves.to_hub, written](bool saved) {
                          if (!saved) return;
                          if (line == SavedLine::with_path)
                              console_line("World saved: " + path.string());
                          // An edit made meanwhile is not in the file: it stays to save.
                          to_hub([written](Hub& hub) {
                              if (hub.changes == written) hub.dirty = false;
                          });
                      });
}

}  // namespace tessaly
