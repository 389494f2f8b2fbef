// How many threads run the server's work, and where.
#pragma once

#include <cstddef>
#include <vector>

namespace tessaly {

// The processors this process may run on (its affinity mask, not the
// machine's total), in ascending order; empty when the mask cannot be read.
std::vector<int> allowed_processors();

// One per allowed processor, at least 1: more threads than that only take turns.
std::size_t worker_count();

// Keeps the calling thread on processor `cpu`; false when the system refuses.
bool pin_this_thread(int cpu);

}  // namespace tessaly
