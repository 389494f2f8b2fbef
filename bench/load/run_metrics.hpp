// What the simulated players observe, gathered from every client thread:
// outcomes, latencies and traffic, all lock-free except the rare texts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "histogram.hpp"

namespace tessaly::load {

using Counter = std::atomic<std::uint64_t>;

// The server message kinds the report counts apart.
enum class Kind { welcome, deny, snap, pong, set, chat, pjoin, pleave, time, other };
inline constexpr std::size_t kind_count = 10;

Kind kind_of(std::string_view tag);
std::string_view kind_name(Kind k);

struct Traffic {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;       // WebSocket payload bytes, as inflated
    std::uint64_t wire_bytes = 0;  // TCP payload: what the server wrote
    std::array<std::uint64_t, kind_count> by_kind{};
};

class RunMetrics {
public:
    // A set's block position names its sender and one of this many slots,
    // whose send time is kept here until the slot comes round again.
    static constexpr unsigned set_slots = 64;

    explicit RunMetrics(unsigned players);

    // Microseconds since this run's start on the monotonic clock.
    std::int64_t now_us() const;

    // Outcomes, one of admitted, denied or failed per started player at most;
    // lost counts admitted players whose connection ended before the run did.
    Counter started{0}, connected{0}, admitted{0}, denied{0}, failed{0}, lost{0};
    void note_deny(const std::string& text);
    void note_failure(const std::string& what);
    std::map<std::string, std::uint64_t> denies() const;
    std::map<std::string, std::uint64_t> failures() const;

    // Latencies in microseconds. Upgrade and welcome are kept for the whole run; the
    // others only while measuring, after the last player has started.
    LatencyHistogram upgrade, welcome, ping_rtt, snap_interval, set_relay;
    Counter snap_late{0};  // snap intervals above 100 ms + tolerance

    void received(Kind k, std::size_t bytes);
    // Bytes the system counted into a player's socket since its last call.
    void received_on_wire(std::uint64_t bytes) {
        wire_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
    Traffic traffic() const;
    Counter sent{0};          // messages handed to the socket
    Counter send_dropped{0};  // not sent because the player's queue was full

    bool measuring() const { return measuring_.load(std::memory_order_relaxed); }
    void set_measuring(bool on) { measuring_.store(on, std::memory_order_relaxed); }

    void set_sent(unsigned player, unsigned slot, std::int64_t at_us);
    // When that player's set for the slot was sent; nothing when out of range or never.
    std::optional<std::int64_t> set_sent_at(std::int64_t player, std::int64_t slot) const;

private:
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    const unsigned players_;
    std::atomic<bool> measuring_{false};
    Counter messages_{0}, bytes_{0}, wire_bytes_{0};
    std::array<Counter, kind_count> by_kind_{};
    std::unique_ptr<std::atomic<std::int64_t>[]> set_clock_;
    mutable std::mutex texts_mu_;
    std::map<std::string, std::uint64_t> denies_, failures_;
};

}  // namespace tessaly::load
