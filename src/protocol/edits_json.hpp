// The edits' JSON form, as "welcome" and the world file carry it:
// dimension -> chunk key -> [[cell index, block id], ...]. Written for any
// map of maps whose innermost ranges hold (cell index, block id) pairs: the
// hub's own maps and the snapshot of them alike.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json_writer.hpp"

namespace tessaly {

// A chunk's pairs are nearly all of the text: formatted in one go into a
// buffer of the largest size they can take, and handed over as one value.
template <class Pairs>
void write_edit_pairs(JsonWriter& out, const Pairs& pairs, std::string& scratch) {
    constexpr std::size_t widest_pair = 1 + 10 + 1 + 5 + 1 + 1;  // [4294967295,65535],
    scratch.resize(2 + pairs.size() * widest_pair);
    char* p = scratch.data();
    char* const end = p + scratch.size();
    *p++ = '[';
    for (const auto& [cell, block] : pairs) {
        *p++ = '[';
        p = std::to_chars(p, end, std::uint32_t(cell)).ptr;
        *p++ = ',';
        p = std::to_chars(p, end, std::uint16_t(block)).ptr;
        *p++ = ']';
        *p++ = ',';
    }
    if (!pairs.empty()) --p;  // the last pair's comma
    *p++ = ']';
    out.raw(std::string_view(scratch.data(), std::size_t(p - scratch.data())));
}

// About the bytes write_edits takes, for reserving room.
template <class Dimensions>
std::size_t edits_size_hint(const Dimensions& edits) {
    std::size_t size = 2;
    for (const auto& [dimension, chunks] : edits) {
        size += dimension.size() + 8;
        for (const auto& [key, pairs] : chunks) size += key.size() + 6 + pairs.size() * 14;
    }
    return size;
}

template <class Dimensions>
void write_edits(JsonWriter& out, const Dimensions& edits) {
    std::string scratch;
    out.begin_object();
    for (const auto& [dimension, chunks] : edits) {
        out.key(dimension);
        out.begin_object();
        for (const auto& [key, pairs] : chunks) {
            out.key(key);
            write_edit_pairs(out, pairs, scratch);
        }
        out.end_object();
    }
    out.end_object();
}

}  // namespace tessaly
