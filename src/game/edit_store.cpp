/*
 * Keeps block edits by dimension and chunk, and hands them out as one JSON text or as shared
 * chunks. Assigning edits or asking for a chunk to change drops the kept text, and the next json()
 * builds it again. share() raises a count that is passed along with later changes, so that those
 * go to a copy while a save reads the old cells.
 */
#include "game/edit_store.hpp"

#include <algorithm>
#include <utility>

#include "protocol/edits_json.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly {

namespace {

// Same dimensions, same chunk keys, same cells; `cells_of` reads a chunk of `b`.
template <class Other, class CellsOf>
bool same_edits(const std::map<std::string, std::map<std::string, SharedForSaves<ChunkEdits>>>& a,
                const Other& b, CellsOf cells_of) {
    // With both ends given, a differing number of dimensions or chunks compares unequal; sorted
    // keys let both sides be walked in step.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const auto& x, const auto& y) {
        return x.first == y.first && std::equal(x.second.begin(), x.second.end(), y.second.begin(),
                                                y.second.end(), [&](const auto& c, const auto& d) {
                                                    return c.first == d.first &&
                                                           *c.second.get() == cells_of(d.second);
                                                });
    });
}

}  // namespace

EditStore& EditStore::operator=(Edits edits) {
    chunks_.clear();
    json_.reset();
    for (auto& [dimension, chunks] : edits) {
        // Made even for a dimension without chunks, which then makes empty() false and counts in
        // ==.
        Chunks& own = chunks_[dimension];
        for (auto& [key, cells] : chunks)
            own.emplace(key, SharedForSaves<ChunkEdits>(std::move(cells), shares_));
    }
    return *this;
}

// Use the reference before the next json() or share(): the text is dropped here, not when cells
// are written, so a later write would leave a newly kept text stale.
ChunkEdits& EditStore::chunk(const std::string& dimension, const std::string& key) {
    json_.reset();
    return chunks_[dimension][key].change(shares_);
}

SharedEdits EditStore::chunks_as_they_stand() const {
    SharedEdits edits;
    edits.reserve(chunks_.size());
    for (const auto& [dimension, chunks] : chunks_) {
        SharedChunks& out = edits.emplace_back(dimension, SharedChunks{}).second;
        out.reserve(chunks.size());
        for (const auto& [key, cells] : chunks) out.emplace_back(key, SharedChunk(cells.share()));
    }
    return edits;
}

SharedEdits EditStore::share() {
    SharedEdits edits = chunks_as_they_stand();
    // Not raised by json(), whose shares end before it returns.
    ++shares_;
    return edits;
}

std::shared_ptr<const std::string> EditStore::json() const {
    if (!json_) {
        // The chunks shared only for the length of this write.
        const SharedEdits edits = chunks_as_they_stand();
        std::string text;
        text.reserve(edits_size_hint(edits));
        JsonWriter out(text);
        write_edits(out, edits);
        json_ = std::make_shared<const std::string>(std::move(text));
    }
    // A caller's pointer keeps its text alive after a change resets json_.
    return json_;
}

bool operator==(const EditStore& a, const EditStore& b) {
    return same_edits(
        a.chunks_, b.chunks_,
        [](const SharedForSaves<ChunkEdits>& cells) -> const ChunkEdits& { return *cells.get(); });
}

bool operator==(const EditStore& a, const Edits& b) {
    return same_edits(a.chunks_, b,
                      [](const ChunkEdits& cells) -> const ChunkEdits& { return cells; });
}

}  // namespace tessaly
