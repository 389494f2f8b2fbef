#include "server/ticker.hpp"

#include <boost/beast/core/bind_handler.hpp>
#include <chrono>

#include "protocol/metrics.hpp"

namespace tessaly {

Ticker::Ticker(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub)
    : hub_(std::move(hub)), timer_(std::move(executor)) {}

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
    // While the hub is held (a save), the ticks due queue up behind it and run back to back.
    hub_->with([](Hub& hub) {
        const auto began = std::chrono::steady_clock::now();
        hub.on_tick();
        auto& counts = metrics::server_metrics();
        counts.ticks.add();
        counts.tick_seconds.observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    });
    due_ += tick_period;
    do_wait();
}

void start_ticker(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub) {
    std::make_shared<Ticker>(std::move(executor), hub)->start();
}

}  // namespace tessaly
