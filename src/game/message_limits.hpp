// What one connection may send, beyond each message's own rules: a "state"
// no larger than a limit, and "set", "chat", "drop" and "hit" at no more than
// a rate. Without them any stranger in open mode could fill the server's
// memory and the world file. Every limit is far above what a real client
// sends; a message past one is dropped silently, like any that breaks a rule.
#pragma once

#include <chrono>
#include <cstddef>

#include "protocol/client_msg.hpp"

namespace tessaly {

// The most text a "state" message may have, as the client sent it (the whole
// message, white space included): a client's saved state (inventory, health,
// a few settings) is a few KiB, and every state is kept and saved for good.
inline constexpr std::size_t max_state_text = 64 * 1024;

struct MessageRate {
    double per_second;  // sustained
    double burst;       // at once, after a quiet spell
};

// By hand a player breaks or places a few blocks a second; an explosion or a
// tool's fill sends a few dozen at once.
inline constexpr MessageRate set_rate{50, 200};
// A person types a line or two a second at most.
inline constexpr MessageRate chat_rate{5, 20};
// A death drops the whole inventory (some forty stacks) at once.
inline constexpr MessageRate drop_rate{20, 100};
// Clicking as fast as a person can is some fifteen a second; a volley of
// arrows lands at once.
inline constexpr MessageRate hit_rate{20, 50};

// A token bucket: full at the start, refilled at the rate up to the burst;
// each message takes one token or is refused.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(MessageRate rate, Clock::time_point start);

    // True, taking a token, when one is there at `now`.
    bool take(Clock::time_point now);
    // True when a token is there at `now`; takes none.
    bool available(Clock::time_point now) const { return tokens_at(now) >= 1.0; }
    // From `now` on, refills at `rate`; what is there beyond its burst goes.
    void set_rate(MessageRate rate, Clock::time_point now);

private:
    double tokens_at(Clock::time_point now) const;

    MessageRate rate_;
    double tokens_;
    Clock::time_point last_;
};

// One connection's limits; used on its own strand only, before the hub's lock.
class MessageLimits {
public:
    using Clock = TokenBucket::Clock;

    explicit MessageLimits(Clock::time_point start = Clock::now());

    // False when `msg`, whose text had `text_size` bytes, is past a limit and
    // must be dropped. Messages without a limit always pass.
    bool allow(const ClientMsg& msg, std::size_t text_size, Clock::time_point now = Clock::now());

private:
    TokenBucket set_;
    TokenBucket chat_;
    TokenBucket drop_;
    TokenBucket hit_;
};

}  // namespace tessaly
