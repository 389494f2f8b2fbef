// How many threads run the server's work.
#pragma once

#include <cstddef>

namespace tessaly {

// The processors this process may run on (its affinity mask, not the
// machine's total), at least 1: more threads than that only take turns.
std::size_t worker_count();

}  // namespace tessaly
