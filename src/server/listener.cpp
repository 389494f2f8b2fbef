#include "server/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "config/config.hpp"
#include "server/http_session.hpp"

namespace tessaly {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;

namespace {

// About a minute in all: 20 s idle, then 4 probes 5 s apart; unacknowledged
// data gives up after 40 s.
constexpr int keepalive_idle_s = 20;
constexpr int keepalive_interval_s = 5;
constexpr int keepalive_probes = 4;
constexpr unsigned user_timeout_ms = 40'000;

// Connections taken from the kernel's queue per accept beyond the first, so
// that other work still gets its turn in a long storm.
constexpr int accept_batch = 64;

// How often connections past the join deadline are looked for: a second
// late at most, against a deadline of a minute.
constexpr auto sweep_interval = std::chrono::seconds(1);

template <class T>
void set_int_option(int fd, int level, int name, T value) {
    ::setsockopt(fd, level, name, &value, sizeof value);  // best effort: the defaults still work
}

}  // namespace

void tune_accepted_socket(tcp::socket& socket) {
    int fd = socket.native_handle();
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_s);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_s);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms);
    // A small text (a pong) must not wait for the client's delayed ACK of the last snap.
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

Listener::Listener(WorkerPool& workers, std::shared_ptr<LockedHub> hub)
    : workers_(workers),
      acceptor_(net::make_strand(workers.home())),
      backoff_timer_(acceptor_.get_executor()),
      sweep_timer_(acceptor_.get_executor()),
      hub_(std::move(hub)),
      proxies_(std::make_shared<const TrustedProxies>(ServerConfig{}.trusted_proxies)) {}

void Listener::trust_proxies(const std::vector<std::string>& ranges) {
    proxies_ = std::make_shared<const TrustedProxies>(ranges);
}

beast::error_code Listener::bind(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // A restarted server can bind while old connections linger in TIME_WAIT;
    // a port that another program listens on is still refused.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_.non_blocking(true, ec);  // on_accept takes what is queued without waiting
    return ec;
}

std::uint16_t Listener::port() const {
    beast::error_code ec;
    const auto local = acceptor_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void Listener::run() {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
        self->do_accept();
        self->schedule_sweep();
    });
}

void Listener::schedule_sweep() {
    sweep_timer_.expires_after(sweep_interval);
    sweep_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->unjoined_->close_expired();
        self->schedule_sweep();
    });
}

void Listener::do_accept() {
    // Each connection gets a strand of its own, on the next worker's loop.
    WorkerPool::Worker& worker = workers_.upcoming();
    acceptor_.async_accept(
        net::make_strand(worker.loop),
        beast::bind_front_handler(&Listener::on_accept, shared_from_this(), worker.drains));
}

void Listener::on_accept(std::shared_ptr<DrainQueue> drains, beast::error_code ec,
                         tcp::socket socket) {
    if (ec) return fail(ec);
    workers_.taken();
    backoff_ = std::chrono::milliseconds(0);
    start_session(std::move(socket), drains);
    // In a storm of joins the kernel's queue fills faster than one accept per
    // turn of the runtime's queue can empty it: take what is waiting now.
    for (int i = 0; i < accept_batch; ++i) {
        WorkerPool::Worker& worker = workers_.upcoming();
        tcp::socket next(net::make_strand(worker.loop));
        acceptor_.accept(next, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) break;
        if (ec) return fail(ec);
        workers_.taken();
        start_session(std::move(next), worker.drains);
    }
    do_accept();
}

void Listener::start_session(tcp::socket socket, const std::shared_ptr<DrainQueue>& drains) {
    tune_accepted_socket(socket);
    std::make_shared<HttpSession>(std::move(socket), hub_, drains, proxies_, unjoined_)->run();
}

void Listener::fail(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors the pending connection stays queued: retrying at once would spin.
    backoff_ = backoff_.count() == 0
                   ? accept_backoff_first
                   : std::min<std::chrono::milliseconds>(backoff_ * 2, accept_backoff_last);
    backoff_timer_.expires_after(backoff_);
    backoff_timer_.async_wait(
        [self = shared_from_this()](beast::error_code) { self->do_accept(); });
}

}  // namespace tessaly
