#include "server/ticker.hpp"

#include "server/tick.hpp"

#include <boost/beast/core/bind_handler.hpp>

#include <cassert>

namespace tessaly {

Ticker::Ticker(std::shared_ptr<LockedHub> hub) : hub_(std::move(hub)), timer_(hub_->strand()) {}

void Ticker::start() {
    due_ = boost::asio::steady_timer::clock_type::now();
    do_wait();
}

void Ticker::do_wait() {
    timer_.expires_at(due_);
    timer_.async_wait(boost::beast::bind_front_handler(&Ticker::on_tick, shared_from_this()));
}

void Ticker::on_tick(boost::beast::error_code ec) {
    if (ec) return;  // the timer is never cancelled; nothing else ends it
    assert(hub_->strand().running_in_this_thread());
    run_tick(hub_->unlocked());  // the strand is the lock
    due_ += tick_period;
    do_wait();
}

void start_ticker(const std::shared_ptr<LockedHub>& hub) { std::make_shared<Ticker>(hub)->start(); }

}  // namespace tessaly
