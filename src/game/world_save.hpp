// The world file's side that needs the hub: a loaded world moved into it,
// and what a save or a copy of the world takes from it under its lock.
#pragma once

#include "disk/world_file.hpp"
#include "disk/world_writer.hpp"
#include "game/hub.hpp"

namespace tessaly {

// Moves a loaded world into a freshly built hub; dirty is left as it is.
void install_world(Hub& hub, LoadedWorld world);

// The world as it stands, for the saver's thread: it shares the edits' kept
// text or their chunks, and the states' shards, and copies the drops. Takes
// no edit or state along; the hub's next change to what it shares goes to a
// copy.
WorldSnapshot world_snapshot(Hub& hub);

}  // namespace tessaly
