/*
 * Sorts observations into histogram buckets and adds them up on request, beside the process's one
 * metrics set and its serving flag. The bumps are relaxed atomics without a lock, so a snapshot
 * taken during observe can hold a count whose value is not yet in the sum.
 */
#include "protocol/metrics.hpp"

#include <algorithm>

namespace tessaly::metrics {

namespace {

std::atomic<bool> served{false};

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::observe(double v) noexcept {
    // With bounds 1, 2 and 5, the value 2 goes to index 1, since lower_bound stops at the first
    // bound not below it, and 7 to index 3.
    const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

HistogramSnapshot Histogram::snapshot() const {
    HistogramSnapshot s;
    s.bounds.assign(bounds_.begin(), bounds_.end());
    s.cumulative.reserve(bounds_.size());
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        s.count += counts_[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(s.count);
    }
    s.count += counts_[bounds_.size()].load(std::memory_order_relaxed);
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
}

ServerMetrics& server_metrics() {
    static ServerMetrics metrics;
    return metrics;
}

void serve_metrics(bool on) {
    served.store(on, std::memory_order_relaxed);
}
bool metrics_served() {
    return served.load(std::memory_order_relaxed);
}

}  // namespace tessaly::metrics
