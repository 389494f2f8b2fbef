// The world file's side that needs the hub: a loaded world moved into it, and
// the hub written back as a world document.
#pragma once

#include <filesystem>
#include <optional>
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
// it, flushed to the disk, never replacing a file already there (`taken`);
// false with the reason in `error` on failure.
bool write_world_copy(const Hub& hub, const std::filesystem::path& path, bool& taken,
                      std::string& error);

// After a failed save: the world in a new file of its own in the system's
// temporary folder (TMPDIR), readable by this user only, flushed to the disk.
// Its path, or nothing with the reason.
std::optional<std::filesystem::path> write_emergency_copy(const Hub& hub, std::string& error);

}  // namespace tessaly
