#include "game/edit_store.hpp"

#include <charconv>

#include "protocol/json_writer.hpp"

namespace tessaly {

namespace {

// A chunk's pairs are nearly all of the text: formatted in one go into a
// buffer of the largest size they can take, and handed over as one value.
void write_cells(JsonWriter& out, const ChunkEdits& cells, std::string& scratch) {
    constexpr std::size_t widest_pair = 1 + 10 + 1 + 5 + 1 + 1;  // [4294967295,65535],
    scratch.resize(2 + cells.size() * widest_pair);
    char* p = scratch.data();
    char* const end = p + scratch.size();
    *p++ = '[';
    for (const auto& [cell, block] : cells) {
        *p++ = '[';
        p = std::to_chars(p, end, cell).ptr;
        *p++ = ',';
        p = std::to_chars(p, end, block).ptr;
        *p++ = ']';
        *p++ = ',';
    }
    if (!cells.empty()) --p;  // the last pair's comma
    *p++ = ']';
    out.raw(std::string_view(scratch.data(), std::size_t(p - scratch.data())));
}

}  // namespace

std::size_t edits_size_hint(const Edits& edits) {
    std::size_t size = 2;
    for (const auto& [dimension, chunks] : edits) {
        size += dimension.size() + 8;
        for (const auto& [key, cells] : chunks) size += key.size() + 6 + cells.size() * 14;
    }
    return size;
}

void write_edits(JsonWriter& out, const Edits& edits) {
    std::string scratch;
    out.begin_object();
    for (const auto& [dimension, chunks] : edits) {
        out.key(dimension);
        out.begin_object();
        for (const auto& [key, cells] : chunks) {
            out.key(key);
            write_cells(out, cells, scratch);
        }
        out.end_object();
    }
    out.end_object();
}

std::shared_ptr<const std::string> EditStore::json() const {
    if (!json_) {
        std::string text;
        text.reserve(edits_size_hint(edits_));
        JsonWriter out(text);
        write_edits(out, edits_);
        json_ = std::make_shared<const std::string>(std::move(text));
    }
    return json_;
}

}  // namespace tessaly
