// "stop SECONDS [REASON]": the players are warned on the home loop's timer,
// then the server stops as a plain "stop" does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "game/locked_hub.hpp"

namespace tessaly {

// The warning: "Server stopping in 60 s: REASON" (no colon without a reason).
std::string stop_warning(std::int64_t seconds, std::string_view reason);

// Whether a countdown says how long is left at `left` seconds: at every whole
// minute, at 30 and 10 seconds and at each of the last five.
bool stop_warned_at(std::int64_t left);

class StopCountdown : public std::enable_shared_from_this<StopCountdown> {
public:
    StopCountdown(boost::asio::any_io_executor home, std::shared_ptr<LockedHub> hub,
                  std::function<void()> stop);

    // Under the hub's lock: warns every player now and counts down, in
    // place of a countdown already running.
    void start(Hub& hub, std::chrono::seconds total, std::string reason);
    // Under the hub's lock: false when nothing counts down.
    bool cancel(Hub& hub);
    bool running() const { return running_; }

private:
    using Began = std::chrono::steady_clock::time_point;
    void arm(std::uint64_t generation, Began began, std::int64_t second);  // on the home loop
    void on_second(Hub& hub, std::uint64_t generation, Began began, std::int64_t second);

    boost::asio::any_io_executor home_;
    std::shared_ptr<LockedHub> hub_;
    std::function<void()> stop_;
    boost::asio::steady_timer timer_;  // the home loop's alone
    // The rest only under the hub's lock.
    std::uint64_t generation_ = 0;  // a start or a cancel makes earlier timers stale
    bool running_ = false;
    std::int64_t total_ = 0;
    std::string reason_;
};

}  // namespace tessaly
