#include "run_metrics.hpp"

namespace tessaly::load {

namespace {

// Stands in the order of Kind, because kind_of turns an index into a Kind and kind_name does the
// reverse.
constexpr std::array<std::string_view, kind_count> kind_names{
    "welcome", "deny", "snap", "pong", "set", "chat", "pjoin", "pleave", "time", "other"};

}  // namespace

Kind kind_of(std::string_view tag) {
    // Stops before the last name: "other" and unknown tags both end at the return below.
    for (std::size_t i = 0; i + 1 < kind_count; ++i) {
        if (kind_names[i] == tag) return static_cast<Kind>(i);
    }
    return Kind::other;
}

std::string_view kind_name(Kind k) {
    return kind_names[static_cast<std::size_t>(k)];
}

RunMetrics::RunMetrics(unsigned players)
    : players_(players),
      set_clock_(std::make_unique<std::atomic<std::int64_t>[]>(std::size_t{players} * set_slots)) {
    // -1 marks a slot not yet used; 0 would be a valid time at the run's start.
    for (std::size_t i = 0; i < std::size_t{players} * set_slots; ++i) set_clock_[i].store(-1);
}

std::int64_t RunMetrics::now_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 epoch_)
        .count();
}

void RunMetrics::note_deny(const std::string& text) {
    std::lock_guard lock(texts_mu_);
    ++denies_[text];
}

void RunMetrics::note_failure(const std::string& what) {
    std::lock_guard lock(texts_mu_);
    ++failures_[what];
}

std::map<std::string, std::uint64_t> RunMetrics::denies() const {
    std::lock_guard lock(texts_mu_);
    return denies_;
}

std::map<std::string, std::uint64_t> RunMetrics::failures() const {
    std::lock_guard lock(texts_mu_);
    return failures_;
}

void RunMetrics::received(Kind k, std::size_t bytes) {
    messages_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    by_kind_[static_cast<std::size_t>(k)].fetch_add(1, std::memory_order_relaxed);
}

Traffic RunMetrics::traffic() const {
    Traffic t;
    t.messages = messages_.load(std::memory_order_relaxed);
    t.bytes = bytes_.load(std::memory_order_relaxed);
    t.wire_bytes = wire_bytes_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < kind_count; ++i)
        t.by_kind[i] = by_kind_[i].load(std::memory_order_relaxed);
    return t;
}

void RunMetrics::set_sent(unsigned player, unsigned slot, std::int64_t at_us) {
    if (player < players_ && slot < set_slots) {
        // Player 2, slot 3 lands at 2 * 64 + 3 = 131.
        set_clock_[std::size_t{player} * set_slots + slot].store(at_us, std::memory_order_release);
    }
}

std::optional<std::int64_t> RunMetrics::set_sent_at(std::int64_t player, std::int64_t slot) const {
    if (player < 0 || player >= players_ || slot < 0 || slot >= set_slots) return std::nullopt;
    const std::int64_t at =
        set_clock_[static_cast<std::size_t>(player) * set_slots + static_cast<std::size_t>(slot)]
            .load(std::memory_order_acquire);
    if (at < 0) return std::nullopt;
    return at;
}

}  // namespace tessaly::load
