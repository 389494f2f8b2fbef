#include "server/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <functional>

#include "config/config.hpp"
#include "connection/memory_return.hpp"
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

// How often connections past the join deadline are looked for (a second
// late at most, against a deadline of a minute), and freed memory given back.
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
      strand_(net::make_strand(workers.home().get_executor())),
      sweep_timer_(strand_),
      hub_(std::move(hub)),
      proxies_(std::make_shared<const TrustedProxies>(ServerConfig{}.trusted_proxies)),
      partials_(std::make_shared<PartialMessages>(std::size_t{ServerConfig{}.partial_messages_mib}
                                                  << 20)) {}

void Listener::trust_proxies(const std::vector<std::string>& ranges) {
    proxies_ = std::make_shared<const TrustedProxies>(ranges);
}

void Listener::budget_partial_messages(std::size_t bytes) {
    partials_ = std::make_shared<PartialMessages>(bytes);
}

beast::error_code Listener::bind(const tcp::endpoint& endpoint) {
    auto added = std::make_unique<Acceptor>(strand_);
    auto& acceptor = added->socket;
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // IPv4 has a socket of its own; without this the IPv6 one would claim
    // the IPv4 port too, as mapped addresses, and the two would clash.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
    // A restarted server can bind while old connections linger in TIME_WAIT;
    // a port that another program listens on is still refused.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);  // on_accept takes what is queued without waiting
    if (!ec) acceptors_.push_back(std::move(added));
    return ec;
}

std::uint16_t Listener::port() const {
    if (acceptors_.empty()) return 0;
    beast::error_code ec;
    const auto local = acceptors_.front()->socket.local_endpoint(ec);
    return ec ? 0 : local.port();
}

void Listener::run() {
    net::dispatch(strand_, [self = shared_from_this()] {
        for (auto& acceptor : self->acceptors_) self->do_accept(*acceptor);
        self->schedule_sweep();
    });
}

void Listener::schedule_sweep() {
    sweep_timer_.expires_after(sweep_interval);
    sweep_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->unjoined_->close_expired();
        return_freed_memory();
        self->schedule_sweep();
    });
}

void Listener::do_accept(Acceptor& acceptor) {
    // Each connection gets a strand of its own, on the next worker's loop.
    WorkerPool::Worker& worker = workers_.upcoming();
    acceptor.socket.async_accept(net::make_strand(worker.loop),
                                 beast::bind_front_handler(&Listener::on_accept, shared_from_this(),
                                                           std::ref(acceptor), worker.drains));
}

void Listener::on_accept(Acceptor& acceptor, std::shared_ptr<DrainQueue> drains,
                         beast::error_code ec, tcp::socket socket) {
    if (ec) return fail(acceptor, ec);
    workers_.taken();
    acceptor.backoff = std::chrono::milliseconds(0);
    start_session(std::move(socket), drains);
    // In a storm of joins the kernel's queue fills faster than one accept per
    // turn of the runtime's queue can empty it: take what is waiting now.
    for (int i = 0; i < accept_batch; ++i) {
        WorkerPool::Worker& worker = workers_.upcoming();
        tcp::socket next(net::make_strand(worker.loop));
        acceptor.socket.accept(next, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) break;
        if (ec) return fail(acceptor, ec);
        workers_.taken();
        start_session(std::move(next), worker.drains);
    }
    do_accept(acceptor);
}

void Listener::start_session(tcp::socket socket, const std::shared_ptr<DrainQueue>& drains) {
    tune_accepted_socket(socket);
    std::make_shared<HttpSession>(std::move(socket), hub_, drains, proxies_, unjoined_, partials_,
                                  connection_options_)
        ->run();
}

void Listener::fail(Acceptor& acceptor, beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors the pending connection stays queued: retrying at once would spin.
    auto& backoff = acceptor.backoff;
    backoff = backoff.count() == 0
                  ? accept_backoff_first
                  : std::min<std::chrono::milliseconds>(backoff * 2, accept_backoff_last);
    acceptor.backoff_timer.expires_after(backoff);
    acceptor.backoff_timer.async_wait(
        [self = shared_from_this(), &acceptor](beast::error_code) { self->do_accept(acceptor); });
}

namespace {

// The system has no such family at all (IPv6 switched off in the kernel, or a
// sandbox that allows only the other one).
bool family_unavailable(const beast::error_code& ec) {
    return ec == net::error::address_family_not_supported ||
           ec == beast::errc::protocol_not_supported || ec == beast::errc::address_not_available;
}

std::string not_served(std::string_view family, std::string_view other,
                       const beast::error_code& ec) {
    return "WARNING: " + std::string(family) + " is not served (" + ec.message() +
           "); players reach the server over " + std::string(other) + " only";
}

}  // namespace

Listening listen_on_both_families(Listener& listener, std::uint16_t port) {
    Listening result;
    result.port = port;
    const auto ipv4_error = listener.bind(tcp::endpoint(net::ip::address_v4::any(), port));
    if (ipv4_error && !family_unavailable(ipv4_error)) {
        result.failure = ipv4_error;
        return result;
    }
    result.ipv4 = !ipv4_error;
    if (result.ipv4) result.port = listener.port();
    const auto ipv6_error = listener.bind(tcp::endpoint(net::ip::address_v6::any(), result.port));
    result.ipv6 = !ipv6_error;
    if (!result.ipv4 && !result.ipv6) {
        result.failure = ipv4_error;
    } else if (!result.ipv4) {
        result.port = listener.port();
        result.warning = not_served("IPv4", "IPv6", ipv4_error);
    } else if (!result.ipv6) {
        result.warning = not_served("IPv6", "IPv4", ipv6_error);
    }
    return result;
}

std::vector<std::string> listening_lines(const Listening& listening) {
    const std::string port = std::to_string(listening.port);
    std::vector<std::string> lines;
    // A port that could not be bound is still named: the failure follows.
    if (listening.ipv4 || !listening.ipv6) lines.push_back("Listening on 0.0.0.0:" + port);
    if (listening.ipv6)
        lines.push_back("Listening on [::]:" + port +
                        (listening.ipv4 ? " (IPv6) too" : " (IPv6 only)"));
    return lines;
}

}  // namespace tessaly
