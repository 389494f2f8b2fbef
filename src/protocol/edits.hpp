// The block edits' shape, shared by the hub's store and the world file.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace tessaly {

// Cell index -> block id, for one 16 by 16 column.
using ChunkEdits = boost::unordered_flat_map<std::uint32_t, std::uint16_t>;
// Dimension -> chunk key -> cells. Chunk keys loaded from a world file may be
// any text; they are kept and written back as given.
using Edits = std::map<std::string, std::map<std::string, ChunkEdits>>;

}  // namespace tessaly
