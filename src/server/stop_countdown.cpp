/*
 * Counts down to a server stop one second at a time, alternating between the home loop, which owns
 * the timer, and the hub's lock, which guards the countdown's state. `start` warns the players and
 * posts `arm`; each wake takes the lock in `on_second`, which stops, or warns if due and posts the
 * next `arm`. A generation number carried through these steps lets a restart or a cancel outdate
 * those still under way.
 */
#include "server/stop_countdown.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "protocol/console.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

namespace net = boost::asio;

std::string stop_warning(std::int64_t seconds, std::string_view reason) {
    std::string text = "Server stopping in " + std::to_string(seconds) + " s";
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

// A countdown from 90 announces 90 through `start`, then 60, 30, 10 and 5 to 1. Zero would match
// too, but `on_second` stops before asking.
bool stop_warned_at(std::int64_t left) {
    return left % 60 == 0 || left == 30 || left == 10 || (left >= 1 && left <= 5);
}

namespace {

void warn(Hub& hub, const std::string& text) {
    hub.broadcast(server::Sys{text});
    console_line("[server] " + console_safe(text));
}

}  // namespace

StopCountdown::StopCountdown(net::any_io_executor home, std::shared_ptr<LockedHub> hub,
                             std::function<void()> stop)
    : home_(home), hub_(std::move(hub)), stop_(std::move(stop)), timer_(home) {}

void StopCountdown::start(Hub& hub, std::chrono::seconds total, std::string reason) {
    const std::uint64_t generation = ++generation_;
    running_ = true;
    total_ = total.count();
    reason_ = std::move(reason);
    const auto began = std::chrono::steady_clock::now();
    warn(hub, stop_warning(total_, reason_));
    // Posted, since the caller holds the hub's lock and may be off the home loop, where the timer
    // must be used.
    net::post(home_,
              [self = shared_from_this(), generation, began] { self->arm(generation, began, 1); });
}

bool StopCountdown::cancel(Hub& hub) {
    if (!running_) return false;
    // The timer is left to run out; its wake finds another generation and does nothing.
    ++generation_;
    running_ = false;
    warn(hub, "Server stop cancelled");
    return true;
}

void StopCountdown::arm(std::uint64_t generation, Began began, std::int64_t second) {
    // Each second counted from the start, so that late wakes do not add up.
    timer_.expires_at(began + std::chrono::seconds(second));
    timer_.async_wait(
        [self = shared_from_this(), generation, began, second](boost::system::error_code ec) {
            // Setting a new expiry cancels a wait still pending, which ends here with an error.
            if (ec) return;
            self->hub_->with([self, generation, began, second](Hub& hub) {
                self->on_second(hub, generation, began, second);
            });
        });
}

void StopCountdown::on_second(Hub& hub, std::uint64_t generation, Began began,
                              std::int64_t second) {
    if (generation != generation_ || !running_) return;
    const std::int64_t left = total_ - second;
    // Also covers a total of 0, where the first wake gives -1.
    if (left <= 0) {
        running_ = false;
        stop_();  // queued behind this hold: stopping takes the lock itself
        return;
    }
    if (stop_warned_at(left)) warn(hub, stop_warning(left, reason_));
    net::post(home_, [self = shared_from_this(), generation, began, second] {
        self->arm(generation, began, second + 1);
    });
}

}  // namespace tessaly
