// The server's counters: bumped where things happen (the game, the
// connections, the saver), read when /metrics is asked for. Every bump is one
// relaxed atomic operation on memory that never moves, so counting costs the
// hot paths nothing worth a switch: it always runs, and the configuration only
// decides whether the page is served.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/client_msg.hpp"

namespace tessaly::metrics {

class Counter {
public:
    void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
    void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
    double value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// What a histogram held at one moment: the buckets' upper bounds and, for
// each, the observations not above it (cumulative), then the count and the sum.
struct HistogramSnapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound
    std::uint64_t count = 0;                // every observation: the +Inf bucket
    double sum = 0;
};

// Observations counted in fixed buckets; each lands in the first bucket whose
// upper bound it does not exceed, or past the last.
class Histogram {
public:
    explicit Histogram(std::span<const double> bounds);  // ascending, finite
    void observe(double v) noexcept;
    HistogramSnapshot snapshot() const;

private:
    std::span<const double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
    std::atomic<double> sum_{0};
};

// Why a join was denied: one short stable label value per deny text.
enum class DenyReason : std::size_t {
    whitelist,
    password,
    name_playing,
    throttled,
    banned,
    full,
    address_full,
    new_names
};
inline constexpr std::array<std::string_view, 8> deny_reason_labels{
    "whitelist", "password", "name_playing", "throttled",
    "banned",    "full",     "address_full", "new_names"};

// Why the server ended a connection that had not ended it itself.
enum class EndCause : std::size_t { slow_reader, dead_peer };
inline constexpr std::array<std::string_view, 2> end_cause_labels{"slow_reader", "dead_peer"};

inline constexpr std::size_t client_kinds = std::variant_size_v<ClientMsg>;

// The buckets of the tick's and the save's durations, in seconds.
inline constexpr std::array<double, 12> tick_seconds_bounds{
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25};
inline constexpr std::array<double, 12> save_seconds_bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,   0.25,   0.5,   1,    2.5,   10};

struct ServerMetrics {
    Counter joins;
    std::array<Counter, deny_reason_labels.size()> denied_joins;
    std::array<Counter, client_kinds> received;  // by the ClientMsg alternative
    Counter messages_sent;                       // text frames the system took whole
    Counter bytes_sent;  // every byte the system took, frame heads and the handshake's answer too
    Counter ticks;
    Histogram tick_seconds{tick_seconds_bounds};
    Gauge snap_bytes;  // the last "snap"
    Counter saves;
    Counter failed_saves;
    Histogram save_seconds{save_seconds_bounds};
    Gauge last_save_unix_seconds;  // 0 until a save has reached the file
    std::array<Counter, end_cause_labels.size()> ended_connections;

    void denied(DenyReason reason) noexcept {
        denied_joins[static_cast<std::size_t>(reason)].add();
    }
    void ended(EndCause cause) noexcept {
        ended_connections[static_cast<std::size_t>(cause)].add();
    }
};

// The process's one set.
ServerMetrics& server_metrics();

// Whether GET /metrics is served (the configuration's "metrics"); set once at start-up.
void serve_metrics(bool on);
bool metrics_served();

}  // namespace tessaly::metrics
