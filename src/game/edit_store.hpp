// The hub's block edits, and their JSON text kept until they change.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "disk/world_writer.hpp"
#include "game/shared_for_saves.hpp"
#include "protocol/edits.hpp"

namespace tessaly {

// Every join's "welcome" and every save carry all the edits as one JSON
// object, megabytes on a long-lived world and costly to write under the
// hub's lock. The store writes it once and keeps it; every way to change the
// edits forgets it, so it is never stale. A save that finds no text kept
// shares the chunks instead (shared_for_saves.hpp).
class EditStore {
public:
    EditStore() = default;
    EditStore& operator=(Edits edits);

    bool empty() const { return chunks_.empty(); }

    // One chunk's cells for changing, made when missing; the kept text is forgotten.
    ChunkEdits& chunk(const std::string& dimension, const std::string& key);

    // The edits' JSON text (protocol/edits_json.hpp), written now unless kept.
    std::shared_ptr<const std::string> json() const;
    // The text when it is kept, else null: for a save, which would rather
    // write the edits into its own text than keep a second copy of them.
    const std::shared_ptr<const std::string>& kept_json() const { return json_; }
    // Every chunk as it stands, for a save on another thread.
    SharedEdits share();

    // Equal when they hold the same cells, however shared or kept: what a
    // save and its load must keep (the tests of both hold them to it).
    friend bool operator==(const EditStore& a, const EditStore& b);
    friend bool operator==(const EditStore& a, const Edits& b);

private:
    using Chunks = std::map<std::string, SharedForSaves<ChunkEdits>>;

    SharedEdits chunks_as_they_stand() const;

    std::map<std::string, Chunks> chunks_;
    std::uint64_t shares_ = 0;
    mutable std::shared_ptr<const std::string> json_;
};

}  // namespace tessaly
