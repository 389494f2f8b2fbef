/*
 * Refills token buckets lazily: nothing runs between messages, and each take first credits the
 * time since the last credit, then spends a token or refuses. Each rate-limited kind has its own
 * bucket, so a flood of one leaves the others' tokens alone.
 */
#include "game/message_limits.hpp"

#include <algorithm>

namespace tessaly {

TokenBucket::TokenBucket(MessageRate rate, Clock::time_point start)
    : rate_(rate), tokens_(rate.burst), last_(start) {}

double TokenBucket::tokens_at(Clock::time_point now) const {
    if (now <= last_) return tokens_;
    const std::chrono::duration<double> elapsed = now - last_;
    // At 50 a second with burst 200, an empty bucket holds 5 tokens after 0.1 s and is full after
    // 4 s.
    return std::min(rate_.burst, tokens_ + elapsed.count() * rate_.per_second);
}

bool TokenBucket::take(Clock::time_point now) {
    if (now > last_) {
        tokens_ = tokens_at(now);
        last_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

void TokenBucket::set_rate(MessageRate rate, Clock::time_point now) {
    // Time already passed is credited at the old rate before the new one applies.
    if (now > last_) {
        tokens_ = tokens_at(now);
        last_ = now;
    }
    rate_ = rate;
    tokens_ = std::min(tokens_, rate_.burst);
}

MessageLimits::MessageLimits(Clock::time_point start)
    : set_(set_rate, start),
      chat_(chat_rate, start),
      drop_(drop_rate, start),
      hit_(hit_rate, start) {}

bool MessageLimits::allow(const ClientMsg& msg, std::size_t text_size, Clock::time_point now) {
    if (std::holds_alternative<client::State>(msg)) return text_size <= max_state_text;
    if (std::holds_alternative<client::Set>(msg)) return set_.take(now);
    if (std::holds_alternative<client::Chat>(msg)) return chat_.take(now);
    if (std::holds_alternative<client::Drop>(msg)) return drop_.take(now);
    if (std::holds_alternative<client::Hit>(msg)) return hit_.take(now);
    return true;
}

}  // namespace tessaly
