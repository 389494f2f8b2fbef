/*
 * Threads add what they free to one shared counter, and a later call trims the heap once enough
 * has gathered, starting the count again from zero.
 */
#include "connection/memory_return.hpp"

#include <atomic>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tessaly {

namespace {

std::atomic<std::size_t> freed_since_return{0};

}  // namespace

void tune_allocator() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(own_mapping_from));
#endif
}

void note_freed(std::size_t bytes) {
    freed_since_return.fetch_add(bytes, std::memory_order_relaxed);
}

void note_freed_block(std::size_t bytes) {
    if (bytes < own_mapping_from) note_freed(bytes);
}

bool return_freed_memory() {
    // Below 4 MiB the count is left as it is and keeps adding up for a later call.
    if (freed_since_return.load(std::memory_order_relaxed) < memory_return_after) return false;
    // What is freed meanwhile counts towards the next time.
    if (freed_since_return.exchange(0, std::memory_order_relaxed) < memory_return_after)
        return false;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    return true;
}

}  // namespace tessaly
