// The game clock's timer: Hub::on_tick under the hub's lock every 100 ms.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>

#include "game/locked_hub.hpp"

namespace tessaly {

inline constexpr auto tick_period = std::chrono::milliseconds(100);

class Ticker : public std::enable_shared_from_this<Ticker> {
public:
    Ticker(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub);

    // The first tick is due at once; each next one a period after the last
    // one was due, so missed ticks run back to back until caught up.
    void start();

private:
    void do_wait();
    void on_tick(boost::beast::error_code ec);

    std::shared_ptr<LockedHub> hub_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer::time_point due_;
};

// Starts the ticker, its timer on `executor`, for the life of the process.
void start_ticker(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub);

}  // namespace tessaly
