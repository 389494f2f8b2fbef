/*
 * Turns a value into a bucket index and an index back into the bucket's largest value, so
 * percentiles come from counts alone. From 1024 up, each power-of-two range is cut into 512 equal
 * buckets. The atomics are relaxed and updated one by one, so a reading taken during recording may
 * mix slightly different moments.
 */
#include "histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tessaly::load {

std::size_t LatencyHistogram::bucket_of(std::uint64_t v) {
    if (v < exact) return static_cast<std::size_t>(v);
    const unsigned e = static_cast<unsigned>(std::bit_width(v)) - 1;
    if (e >= top_bit) return bucket_count - 1;
    // 3000 has e 11 and shift 2: mantissa 750, bucket 1024 + 512 + 238 = 1774, which upper_end
    // maps back to 3003.
    const unsigned shift = e - (exact_bits - 1);
    const std::size_t mantissa = static_cast<std::size_t>(v >> shift);  // in [per_octave, exact)
    return exact + (e - exact_bits) * per_octave + (mantissa - per_octave);
}

std::uint64_t LatencyHistogram::upper_end(std::size_t bucket) {
    if (bucket < exact) return bucket;
    const std::size_t k = bucket - exact;
    const unsigned shift = static_cast<unsigned>(k / per_octave) + 1;
    const std::uint64_t low = static_cast<std::uint64_t>(k % per_octave + per_octave) << shift;
    return low + (std::uint64_t{1} << shift) - 1;
}

void LatencyHistogram::record(std::uint64_t micros) {
    micros = std::min(micros, (std::uint64_t{1} << top_bit) - 1);
    buckets_[bucket_of(micros)].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = max_.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a maximum at
    // least as large.
    while (micros > seen && !max_.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

std::uint64_t LatencyHistogram::percentile(double q) const {
    const std::uint64_t n = count();
    if (n == 0) return 0;
    // The small allowance keeps 0.07 * 100 from rounding up to rank 8.
    const double exact_rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(n);
    const auto wanted = static_cast<std::uint64_t>(std::ceil(exact_rank - 1e-9 * exact_rank));
    // Rank 0, from q = 0, would be met by the first bucket even when it is empty.
    const std::uint64_t rank = std::max<std::uint64_t>(wanted, 1);
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < bucket_count; ++b) {
        seen += buckets_[b].load(std::memory_order_relaxed);
        if (seen >= rank) return std::min(upper_end(b), max());
    }
    return max();  // samples recorded while counting
}

LatencySummary LatencyHistogram::summary() const {
    return {count(), percentile(0.50), percentile(0.90), percentile(0.99), max()};
}

}  // namespace tessaly::load
