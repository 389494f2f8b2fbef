/*
 * Checks the latency histogram from three sides: exact nearest-rank percentiles for small values,
 * bounded rounding for large ones, and no lost samples when several threads record at once. The
 * tests use a fresh histogram for each set of samples, as recorded samples add up.
 */
#include "histogram.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace tessaly::load {
namespace {

std::vector<std::uint64_t> one_to(std::uint64_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;
    LatencySummary expected;
};

// Nearest rank takes the sample at position p * n, rounded up. For 1 to 10, p99 is position 9.9,
// so the 10th sample; with one outlier in 100, p99 is the 99th sample and still 5.
TEST(LatencyHistogram, NearestRankPercentiles) {
    std::vector<std::uint64_t> outlier(99, 5);
    outlier.push_back(900);
    const Case cases[] = {
        {"empty", {}, {0, 0, 0, 0, 0}},
        {"one sample", {7}, {1, 7, 7, 7, 7}},
        {"1 to 100", one_to(100), {100, 50, 90, 99, 100}},
        {"1 to 10", one_to(10), {10, 5, 9, 10, 10}},
        {"order does not matter", {30, 10, 20}, {3, 20, 30, 30, 30}},
        {"one slow sample in 100 shows only at max", outlier, {100, 5, 5, 5, 900}},
        {"zero is a sample", {0, 0, 3}, {3, 0, 3, 3, 3}},
    };
    for (const auto& c : cases) {
        LatencyHistogram h;
        for (auto s : c.samples) h.record(s);
        const auto got = h.summary();
        EXPECT_EQ(got.count, c.expected.count) << c.name;
        EXPECT_EQ(got.p50, c.expected.p50) << c.name;
        EXPECT_EQ(got.p90, c.expected.p90) << c.name;
        EXPECT_EQ(got.p99, c.expected.p99) << c.name;
        EXPECT_EQ(got.max, c.expected.max) << c.name;
    }
}

// Above the exact range a percentile is its bucket's upper end: never below
// the true sample and within 1 part in 512 of it, and never above the max.
TEST(LatencyHistogram, LargeValuesKeepTheirPrecision) {
    for (std::uint64_t v : {1024ull, 1025ull, 100'000ull, 123'456'789ull, 3'600'000'000ull}) {
        LatencyHistogram h;
        h.record(v);
        h.record(v + v / 100);  // a larger max, so the bucket's end is visible
        // Of two samples the median is the first, so v is what gets rounded. For 1024 the answer
        // may be at most 1024 / 512 = 2 too high.
        const auto p = h.percentile(0.5);
        EXPECT_GE(p, v) << v;
        EXPECT_LE(static_cast<double>(p - v), static_cast<double>(v) / 512.0) << v;
    }
    LatencyHistogram huge;
    huge.record(~std::uint64_t{0});  // counted, clamped rather than lost
    EXPECT_EQ(huge.count(), 1u);
    EXPECT_EQ(huge.percentile(1.0), huge.max());
}

TEST(LatencyHistogram, RecordsFromManyThreads) {
    LatencyHistogram h;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&h] {
            // Four threads record each value from 0 to 999 ten times, 40 in all. The values 0 to
            // 499 fill the first 20000 positions, so the median is exactly 499.
            for (std::uint64_t i = 0; i < 10'000; ++i) h.record(i % 1000);
        });
    }
    // All threads must be joined before the totals are read, or samples could still be missing.
    for (auto& t : threads) t.join();
    EXPECT_EQ(h.count(), 40'000u);
    EXPECT_EQ(h.max(), 999u);
    EXPECT_EQ(h.percentile(0.5), 499u);
}

}  // namespace
}  // namespace tessaly::load
