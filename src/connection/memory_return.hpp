// Giving freed memory back to the system. The allocator keeps what a flood
// made the server hold (many small pieces over the workers' arenas) unless
// asked to return it; asking walks every arena, so it is done at most once a
// period, off every connection's strand and off the hub's lock, and only
// after something large was let go.
#pragma once

#include <cstddef>

namespace tessaly {

// Freed bytes past which the next look gives memory back: a flood's worth,
// not a few status requests'.
inline constexpr std::size_t memory_return_after = 4 * 1024 * 1024;

// Blocks of at least this size get mappings of their own, returned to the
// system as soon as they are freed: a flood's buffers are that big.
inline constexpr std::size_t own_mapping_from = 256 * 1024;

// At start-up, before any thread: fixes the allocator's thresholds, which it
// would otherwise raise after each large block freed, keeping the next ones.
void tune_allocator();

// From any thread, cheap: `bytes` were just let go, in many small pieces.
void note_freed(std::size_t bytes);
// The same for one block of `bytes`: one of at least own_mapping_from went
// back to the system as it was freed, and is not counted.
void note_freed_block(std::size_t bytes);

// Gives the memory back when enough was freed since the last time; true
// when it did. Called on a timer (the listener's sweep).
bool return_freed_memory();

}  // namespace tessaly
