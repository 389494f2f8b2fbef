#include "server/worker_count.hpp"

#include <sched.h>

#include <thread>

namespace tessaly {

std::size_t worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int allowed = CPU_COUNT(&set);
        if (allowed > 0) return static_cast<std::size_t>(allowed);
    }
    unsigned total = std::thread::hardware_concurrency();
    return total > 0 ? total : 1;
}

}  // namespace tessaly
