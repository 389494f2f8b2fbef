// The world as a save writes it, and the writing. The hub hands over a
// snapshot under its lock without copying an edit or a state: the cells and
// the states stay shared with the hub, which changes a copy from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/edits.hpp"
#include "protocol/json_value.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

// One chunk's cells as a save holds them; never changed while shared.
class SharedChunk {
public:
    explicit SharedChunk(std::shared_ptr<const ChunkEdits> cells) : cells_(std::move(cells)) {}
    ChunkEdits::const_iterator begin() const { return cells_->begin(); }
    ChunkEdits::const_iterator end() const { return cells_->end(); }
    std::size_t size() const { return cells_->size(); }
    bool empty() const { return cells_->empty(); }

private:
    std::shared_ptr<const ChunkEdits> cells_;
};

// Dimension -> chunk key -> cells, both levels in ascending byte order: the
// shape protocol/edits_json.hpp writes.
using SharedChunks = std::vector<std::pair<std::string, SharedChunk>>;
using SharedEdits = std::vector<std::pair<std::string, SharedChunks>>;

// The saved states in shards: each shard in key order, each name in one shard.
using StateShard = std::map<std::string, Json>;
using SharedStates = std::vector<std::shared_ptr<const StateShard>>;

struct WorldSnapshot {
    std::uint32_t seed = 0;
    double time = 0;
    // The edits' JSON text when the hub had one kept; `edits` is then empty.
    std::shared_ptr<const std::string> edits_text;
    SharedEdits edits;
    SharedStates states;
    std::vector<DropInfo> drops;
};

// The compact world document, keys in ascending byte order at every depth.
std::string world_document(const WorldSnapshot& world);

// The save's work on the disk: the document written to the temporary file
// beside the target of `world` (links followed) and flushed, the previous
// file kept as the backup, the new one renamed into place and the directory
// flushed. False with the reason when the world did not reach its file.
bool save_world_file(const WorldSnapshot& world, const std::filesystem::path& path,
                     std::string& error);

// Writes the world document to `path` through a temporary file beside it,
// flushed to the disk, never replacing a file already there (`taken`);
// false with the reason in `error` on failure.
bool write_world_copy(const WorldSnapshot& world, const std::filesystem::path& path, bool& taken,
                      std::string& error);

// After a failed save: the world in a new file of its own in the system's
// temporary folder (TMPDIR), readable by this user only, flushed to the disk.
// Its path, or nothing with the reason.
std::optional<std::filesystem::path> write_emergency_copy(const WorldSnapshot& world,
                                                          std::string& error);

}  // namespace tessaly
