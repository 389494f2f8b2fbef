/*
 * Derives a 32-bit seed from the clock by mixing the whole seconds with the nanoseconds left over.
 */
#include "config/config.hpp"

namespace tessaly {

std::uint32_t clock_seed_at(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
    if (since_epoch < nanoseconds::zero()) return 1337;
    const auto whole = duration_cast<seconds>(since_epoch);
    const auto sub = since_epoch - whole;
    // 5 seconds and 3 nanoseconds give 5 ^ 3 = 6; the casts drop higher bits.
    return static_cast<std::uint32_t>(whole.count()) ^ static_cast<std::uint32_t>(sub.count());
}

std::uint32_t clock_seed() {
    return clock_seed_at(std::chrono::system_clock::now());
}

}  // namespace tessaly
