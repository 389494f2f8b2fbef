// Accepts TCP connections on the port, over IPv4 and IPv6, and starts an HTTP
// session for each.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection_options.hpp"
#include "connection/drain_queue.hpp"
#include "connection/partial_messages.hpp"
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
    // What all connections together may hold of messages begun; before run().
    void budget_partial_messages(std::size_t bytes);
    // What every player connection is set up with; before run().
    void set_connection_options(ConnectionOptions options) { connection_options_ = options; }
    // Opens, binds and listens on one more endpoint, before run(); an IPv6
    // one takes IPv6 only, so that an IPv4 one on the same port is another
    // socket. The error is the system's when that fails; nothing is kept then.
    boost::beast::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
    // The port of the first endpoint bound: the system's choice when bind was
    // asked for port 0; 0 while nothing is bound.
    std::uint16_t port() const;
    // Starts accepting, ending connections past the join deadline and giving
    // freed memory back; runs for the life of the process.
    void run();

private:
    // One listening socket with its own pause after failed accepts.
    struct Acceptor {
        explicit Acceptor(const boost::asio::strand<boost::asio::io_context::executor_type>& strand)
            : socket(strand), backoff_timer(strand) {}
        boost::asio::ip::tcp::acceptor socket;
        boost::asio::steady_timer backoff_timer;
        std::chrono::milliseconds backoff{0};
    };

    void do_accept(Acceptor& acceptor);
    void schedule_sweep();
    void on_accept(Acceptor& acceptor, std::shared_ptr<DrainQueue> drains,
                   boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    void start_session(boost::asio::ip::tcp::socket socket,
                       const std::shared_ptr<DrainQueue>& drains);
    void fail(Acceptor& acceptor, boost::beast::error_code ec);

    WorkerPool& workers_;
    // All acceptors share it: the pool's turn of workers is taken on it alone.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    boost::asio::steady_timer sweep_timer_;
    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<const TrustedProxies> proxies_;
    std::shared_ptr<UnjoinedConnections> unjoined_ = std::make_shared<UnjoinedConnections>();
    std::shared_ptr<PartialMessages> partials_;
    ConnectionOptions connection_options_;
};

// What listening on the port on every IPv4 and every IPv6 interface came to.
struct Listening {
    std::uint16_t port = 0;  // the port taken: the system's choice for port 0
    bool ipv4 = false;
    bool ipv6 = false;
    // Why IPv4 could not be bound: the server cannot run.
    boost::beast::error_code failure;
    // A family that could not be opened while the other serves, "WARNING: ..."
    std::optional<std::string> warning;
};

// IPv4 first, on `port`; then IPv6 on the port IPv4 took. IPv6 failing in
// any way, or IPv4 where the system has no IPv4 at all, leaves the server on
// the other family with a warning; IPv4 failing otherwise (the port taken,
// no permission) is a failure.
Listening listen_on_both_families(Listener& listener, std::uint16_t port);

// The banner's lines naming what is listened on.
std::vector<std::string> listening_lines(const Listening& listening);

}  // namespace tessaly
