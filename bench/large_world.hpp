// The edits of a long-lived server's world, for the benchmarks that need
// one: 1,000,000 edits in 4,000 chunks of three dimensions.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "game/hub.hpp"

namespace tessaly {

inline void add_large_world_edits(Hub& hub) {
    const char* dimensions[] = {"over", "nether", "end"};
    for (int chunk = 0; chunk < 4000; ++chunk) {
        const int cx = chunk % 64 - 32, cz = chunk / 64 - 32;
        for (int k = 0; k < 250; ++k) {
            hub.apply_edit(dimensions[chunk % 3], cx * 16 + (k & 15), 1 + (k * 37) % 95,
                           cz * 16 + ((k >> 4) & 15), std::uint16_t(k * 13));
        }
    }
}

// With the argument 0 the edits' text, once kept by a join, is reused;
// with 1 a block changes before each iteration, so none is kept.
inline void keep_edits_text_or_change_a_block(const benchmark::State& state, Hub& hub,
                                              std::uint16_t round) {
    if (state.range(0) == 0)
        hub.edits().json();
    else
        hub.apply_edit("over", 0, 1, 0, round);
}

}  // namespace tessaly
