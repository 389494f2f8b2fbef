// Latency statistics that many threads record into at once, without locks:
// counts in buckets that are exact below 1024 microseconds and keep 1 part in
// 512 above, so a run of millions of samples costs a fixed 128 KiB.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace tessaly::load {

struct LatencySummary {
    std::uint64_t count = 0;
    // Nearest-rank percentiles and the largest sample, in microseconds; all 0 when empty.
    std::uint64_t p50 = 0, p90 = 0, p99 = 0, max = 0;
};

class LatencyHistogram {
public:
    // Adds one sample; safe from any thread. Values above about 12 days are
    // counted as that.
    void record(std::uint64_t micros);

    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    std::uint64_t max() const { return max_.load(std::memory_order_relaxed); }

    // The smallest recorded value v such that at least q (0 < q <= 1) of the
    // samples are <= v, given as its bucket's upper end but never above max().
    // 0 when nothing was recorded.
    std::uint64_t percentile(double q) const;

    LatencySummary summary() const;

private:
    static constexpr unsigned exact_bits = 10;  // values below 2^10 have a bucket each
    static constexpr unsigned top_bit = 40;     // values from 2^40 share the last bucket
    static constexpr std::size_t exact = std::size_t{1} << exact_bits;
    static constexpr std::size_t per_octave = exact / 2;
    static constexpr std::size_t bucket_count = exact + (top_bit - exact_bits) * per_octave;

    static std::size_t bucket_of(std::uint64_t v);
    static std::uint64_t upper_end(std::size_t bucket);

    std::array<std::atomic<std::uint64_t>, bucket_count> buckets_{};
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> max_{0};
};

}  // namespace tessaly::load
