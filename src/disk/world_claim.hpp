// The world file's place, settled at start-up before the file is read: a
// link followed to the file it names, a missing folder made, the file claimed
// for this process alone, and a test that a save can work there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "disk/file_descriptor.hpp"

namespace tessaly {

// A second server on a world held by another ends with this status.
inline constexpr int world_in_use_status = 1;

struct WorldClaim {
    // An exclusive lock on world + ".lock" (beside a link's target), held
    // while this descriptor is open, so for the life of the process: it dies
    // with the process, however that ends. -1 when no lock could be taken.
    FileDescriptor lock{-1};
    // Why saves will fail, for the banner; nothing when a file could be made.
    std::optional<std::string> unsaveable;
};

// Claims `world` for this process. Prints where a link leads and which folder
// it created; warns when no lock can be taken for another reason than
// another server. That other server's claim gives the text that says so.
std::variant<WorldClaim, std::string> claim_world_file(const std::filesystem::path& world);

}  // namespace tessaly
