// Accepts TCP connections on the port and starts an HTTP session for each.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection/drain_queue.hpp"
#include "connection/unjoined_connections.hpp"
#include "game/locked_hub.hpp"
#include "server/forwarded_address.hpp"
#include "server/worker_pool.hpp"

namespace tessaly {

// Accept failures (out of file descriptors) are retried after a pause that
// grows from the first to the last value, so the loop never spins.
inline constexpr auto accept_backoff_first = std::chrono::milliseconds(100);
inline constexpr auto accept_backoff_last = std::chrono::seconds(1);

// Sets TCP keep-alive and a user timeout on an accepted socket, so that a
// peer whose network vanished without a close is noticed within a minute.
void tune_accepted_socket(boost::asio::ip::tcp::socket& socket);

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Accepts on the pool's home loop and gives each connection the next worker's loop.
    Listener(WorkerPool& workers, std::shared_ptr<LockedHub> hub);

    // Whose forwarding headers name the player's address (by default a
    // proxy on this machine); before run().
    void trust_proxies(const std::vector<std::string>& ranges);
    // Opens, binds and listens; the error is the system's when that fails.
    boost::beast::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
    // The port bound: the system's choice when bind was asked for port 0.
    std::uint16_t port() const;
    // Starts accepting, and ending connections past the join deadline; runs
    // for the life of the process.
    void run();

private:
    void do_accept();
    void schedule_sweep();
    void on_accept(std::shared_ptr<DrainQueue> drains, boost::beast::error_code ec,
                   boost::asio::ip::tcp::socket socket);
    void start_session(boost::asio::ip::tcp::socket socket, const std::shared_ptr<DrainQueue>& drains);
    void fail(boost::beast::error_code ec);

    WorkerPool& workers_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer backoff_timer_;
    std::chrono::milliseconds backoff_{0};
    boost::asio::steady_timer sweep_timer_;
    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<const TrustedProxies> proxies_;
    std::shared_ptr<UnjoinedConnections> unjoined_ = std::make_shared<UnjoinedConnections>();
};

}  // namespace tessaly
