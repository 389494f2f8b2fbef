// The world file's side that needs the hub: a loaded world moved into it, and
// the hub written back as a world document.
#pragma once

#include <filesystem>
#include <string>

#include "disk/world_file.hpp"
#include "game/hub.hpp"

namespace tessaly {

// Moves a loaded world into a freshly built hub; dirty is left as it is.
void install_world(Hub& hub, LoadedWorld world);

// The compact world document of the hub, keys in ascending byte order at
// every depth.
std::string world_document(const Hub& hub);

// Writes the hub's world document to `path` through a temporary file beside
// it, flushed to the disk; false with the reason in `error` on failure.
bool write_world_copy(const Hub& hub, const std::filesystem::path& path, std::string& error);

}  // namespace tessaly
