/*
 * Connects and shakes hands on the caller's thread, then hands the stream to a thread that runs
 * the io_context until the connection ends. Reads there chain one after another and put text
 * messages into a queue, from which the receiving calls take them under a mutex. Sends, closes and
 * drops go the other way: they are posted to the io_context, so that after construction only its
 * thread touches the stream. The end of the connection is noticed by the pending read, which wakes
 * every waiter.
 */
#include "support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/json_pick.hpp"

namespace tessaly::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
    struct Outgoing {
        enum Kind { text, binary, ping } kind;
        std::string data;
    };

    Impl(std::uint16_t port, const WsOptions& options);
    ~Impl();
    void do_read();
    void queue(Outgoing out);
    void do_write();
    std::optional<std::string> next(Millis timeout);
    void drop();

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    // Filled before the thread starts and not changed afterwards, so handshake() reads it without
    // the lock.
    HttpReply handshake_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outgoing_;  // touched on the client's thread only
    std::thread thread_;

    // Guards incoming_, ended_ and close_, which the client's thread writes and the test's thread
    // reads. pings_ is outside it: sync() alone counts it up, on the caller's thread.
    std::mutex mu_;
    std::condition_variable arrived_;
    std::deque<std::string> incoming_;
    bool ended_ = false;
    std::optional<CloseFrame> close_;
    std::uint64_t pings_ = 0;
};

WsClient::WsClient(std::uint16_t port, WsOptions options)
    : impl_(std::make_unique<Impl>(port, options)) {}

WsClient::~WsClient() = default;

const HttpReply& WsClient::handshake() const {
    return impl_->handshake_;
}

WsClient::Impl::Impl(std::uint16_t port, const WsOptions& options) {
    const auto address = asio::ip::make_address(options.host);
    tcp::endpoint ep(address, port);
    beast::error_code result;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(options.timeout);
    ws_.set_option(
        websocket::stream_base::timeout{options.timeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
    const std::string literal = address.is_v6() ? "[" + options.host + "]" : options.host;
    std::string host = literal + ":" + std::to_string(port);
    websocket::response_type answer;
    if (options.source) {
        // Opened and bound first: a connect on an open socket keeps it.
        tcp_layer.socket().open(ep.protocol());
        tcp_layer.socket().bind(tcp::endpoint(asio::ip::make_address(*options.source), 0));
    }
    // The handlers capture locals by reference, which works because run() below returns only after
    // they have finished.
    tcp_layer.async_connect(ep, [&](beast::error_code ec) {
        if (ec) {
            result = ec;
            return;
        }
        ws_.async_handshake(answer, host, options.path,
                            [&](beast::error_code ec2) { result = ec2; });
    });
    ioc_.run();  // bounded by the stream's deadline
    // run() ran out of work and left the context stopped; without a restart the thread's run()
    // would return at once.
    ioc_.restart();
    if (result)
        throw std::runtime_error("WebSocket connect/handshake to port " + std::to_string(port) +
                                 " failed: " + result.message());
    handshake_.status = answer.result_int();
    handshake_.version = answer.version();
    for (const auto& field : answer)
        handshake_.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
    // The connect deadline would otherwise still apply and cut off a connection that is merely
    // idle.
    tcp_layer.expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // Started before the thread, so that its run() finds work and does not return immediately.
    do_read();
    thread_ = std::thread([this] { ioc_.run(); });
}

// Handlers hold a bare pointer to this object, so the thread must be joined before the members go.
// If the connection has already ended, run() may have returned; the posted drop then stays unrun
// and the join still succeeds.
WsClient::Impl::~Impl() {
    drop();
    thread_.join();  // the last read fails once the socket is closed, and run() returns
}

void WsClient::Impl::do_read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        std::lock_guard lock(mu_);
        if (ec) {
            if (ec == websocket::error::closed) {
                const auto& reason = ws_.reason();
                close_ = CloseFrame{reason.code,
                                    std::string(reason.reason.data(), reason.reason.size())};
            }
            ended_ = true;
            arrived_.notify_all();
            return;
        }
        if (ws_.got_text()) incoming_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        arrived_.notify_all();
        // Called with mu_ held, which cannot deadlock: async_read only starts the read, and its
        // handler runs later from run().
        do_read();
    });
}

void WsClient::send(std::string text) {
    impl_->queue({Impl::Outgoing::text, std::move(text)});
}
void WsClient::send_binary(std::string bytes) {
    impl_->queue({Impl::Outgoing::binary, std::move(bytes)});
}
void WsClient::send_ws_ping() {
    impl_->queue({Impl::Outgoing::ping, {}});
}

void WsClient::Impl::queue(Outgoing out) {
    asio::post(ioc_, [this, out = std::move(out)]() mutable {
        outgoing_.push_back(std::move(out));
        // A message stays at the front until its write is done, so a size of 1 means that no write
        // is under way. Beast allows one at a time, and the front also keeps the bytes alive
        // meanwhile.
        if (outgoing_.size() == 1) do_write();
    });
}

void WsClient::Impl::do_write() {
    auto done = [this](beast::error_code ec, std::size_t = 0) {
        if (ec) {
            outgoing_.clear();
            return;
        }
        outgoing_.pop_front();
        if (!outgoing_.empty()) do_write();
    };
    auto& out = outgoing_.front();
    if (out.kind == Outgoing::ping) {
        ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
        return;
    }
    ws_.text(out.kind == Outgoing::text);
    ws_.async_write(asio::buffer(out.data), done);
}

std::optional<std::string> WsClient::next(Millis timeout) {
    return impl_->next(timeout);
}

std::optional<std::string> WsClient::Impl::next(Millis timeout) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [this] { return !incoming_.empty() || ended_; });
    // Messages still queued are handed out even after the end. Nothing can mean a timeout or an
    // ended connection; closed() tells which.
    if (incoming_.empty()) return std::nullopt;
    auto text = std::move(incoming_.front());
    incoming_.pop_front();
    return text;
}

std::optional<std::string> WsClient::next_game(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The timeout covers the whole search, not each message. Once it has passed, zero still
        // lets messages already queued be taken.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto text = next(std::max(left, Millis(0)));
        if (!text) return std::nullopt;
        auto t = type_of(*text);
        if (t != "snap" && t != "time") return text;
    }
}

std::optional<std::string> WsClient::next_of(std::string_view type, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto text = next(std::max(left, Millis(0)));
        if (!text || type_of(*text) == type) return text;
    }
}

std::optional<std::vector<std::string>> WsClient::sync(Millis timeout) {
    // A time stamp no test sends itself, so its "pong" is unmistakable.
    double ts = 700000.5 + static_cast<double>(++impl_->pings_);
    send("{\"t\":\"ping\",\"ts\":" + std::to_string(ts) + "}");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> before;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        auto text = next_game(std::max(left, Millis(0)));
        if (!text) return std::nullopt;
        // The first call sends 700001.5. Halves are exact in binary and survive the six decimals
        // of to_string, so comparing with == holds.
        if (type_of(*text) == "pong" && number_at(*text, "ts") == ts) return before;
        before.push_back(std::move(*text));
    }
}

std::optional<std::string> WsClient::join(std::string_view name,
                                          std::optional<std::string_view> pass, Millis timeout) {
    std::string msg = "{\"t\":\"join\",\"name\":" + json_string(name);
    if (pass) msg += ",\"pass\":" + json_string(*pass);
    send(msg + "}");
    return next_game(timeout);
}

// Takes nothing from the queue, so the messages can still be received afterwards.
bool WsClient::wait_closed(Millis timeout) {
    std::unique_lock lock(impl_->mu_);
    return impl_->arrived_.wait_for(lock, timeout, [this] { return impl_->ended_; });
}

bool WsClient::closed() const {
    std::lock_guard lock(impl_->mu_);
    return impl_->ended_;
}

std::optional<CloseFrame> WsClient::close_frame() const {
    std::lock_guard lock(impl_->mu_);
    return impl_->close_;
}

void WsClient::close() {
    asio::post(impl_->ioc_, [impl = impl_.get()] {
        impl->ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    });
}

void WsClient::drop() {
    impl_->drop();
}

void WsClient::Impl::drop() {
    // Posted, so that the socket is not closed under a running operation; the pending read then
    // fails and sets ended_.
    asio::post(ioc_, [this] {
        auto& s = beast::get_lowest_layer(ws_).socket();
        beast::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
    });
}

}  // namespace tessaly::e2e
