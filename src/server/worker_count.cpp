/*
 * Reads the process's affinity mask to size the worker pool, and pins single threads to a
 * processor.
 */
#include "server/worker_count.hpp"

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace tessaly {

std::vector<int> allowed_processors() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

std::size_t worker_count() {
    const std::size_t allowed = allowed_processors().size();
    if (allowed > 0) return allowed;
    // Reached when the mask could not be read; hardware_concurrency may itself return 0 for
    // unknown, hence the 1.
    unsigned total = std::thread::hardware_concurrency();
    return total > 0 ? total : 1;
}

bool pin_this_thread(int cpu) {
    // A cpu_set_t has room for 0 to CPU_SETSIZE - 1 only.
    if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

}  // namespace tessaly
