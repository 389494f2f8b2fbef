#include "connection/websocket_session.hpp"

#include "connection/admission.hpp"
#include "connection/game_messages.hpp"
#include "protocol/server_msg.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <string_view>
#include <utility>

namespace tessaly {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kept_read_capacity = 64 * 1024;

}  // namespace

WebsocketSession::WebsocketSession(beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub)
    : ws_(TeardownBoundedStream(std::move(stream))), hub_(std::move(hub)) {
    beast::error_code ec;
    auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) peer_address_ = remote.address().to_string();
}

void WebsocketSession::run(HttpRequest req) {
    // A player may sit idle for as long as it likes; a vanished peer is found by TCP keep-alive.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::decorator(handshake_decorator(req)));
    // One frame per text: cut into 4 KB frames, a 1,000-player snap took 19 sends.
    ws_.auto_fragment(false);
    ws_.async_accept(normalised_handshake(req),
                     beast::bind_front_handler(&WebsocketSession::on_accept, shared_from_this()));
}

void WebsocketSession::on_accept(beast::error_code ec) {
    if (ec) return;  // the client went away during the hand-over
    do_read();
}

void WebsocketSession::do_read() {
    // One huge message must not pin its buffer for the rest of the connection.
    if (buffer_.capacity() > kept_read_capacity) buffer_.shrink_to_fit();
    ws_.async_read(buffer_,
                   beast::bind_front_handler(&WebsocketSession::on_read, shared_from_this()));
}

void WebsocketSession::on_read(beast::error_code ec, std::size_t) {
    if (ec) return close_session();  // Close, end of stream or any receive error
    if (!ws_.got_text()) {
        buffer_.consume(buffer_.size());
        return do_read();
    }
    auto data = buffer_.cdata();
    auto decoded =
        decode_client_msg(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    auto* msg = std::get_if<ClientMsg>(&decoded);
    if (!msg) return do_read();
    on_message(std::move(*msg));
}

void WebsocketSession::on_message(ClientMsg msg) {
    if (auto* ping = std::get_if<client::Ping>(&msg)) {
        queue(make_text(encode_server_msg(server::Pong{ping->ts})));
        return do_read();
    }
    auto self = shared_from_this();
    if (auto* join = std::get_if<client::Join>(&msg)) {
        if (own_pid_) return do_read();
        // Reading waits for the answer: nothing after a "join" is read before it is decided.
        hub_->with([self, join = std::move(*join)](Hub& hub) {
            OutboxPtr own = self;
            auto pid = admit(hub, join, own, self->peer_address_);
            net::defer(self->ws_.get_executor(), [self, pid] { self->on_admission(pid); });
        });
        return;
    }
    if (!own_pid_ || !check_before_lock(msg)) return do_read();
    // One message at a time: it keeps the order and holds back a flooding client.
    hub_->with([self, msg = std::move(msg), pid = *own_pid_](Hub& hub) mutable {
        OutboxPtr own = self;
        handle_game_message(hub, msg, pid, own);
        net::defer(self->ws_.get_executor(), [self] { self->do_read(); });
    });
}

void WebsocketSession::on_admission(std::optional<std::uint32_t> pid) {
    if (!pid) return close_session();  // denied: the "deny" is already queued
    own_pid_ = pid;
    do_read();
}

void WebsocketSession::send(SharedText text) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), text = std::move(text)]() mutable {
                  self->queue(std::move(text));
              });
}

void WebsocketSession::disconnect() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->drop_connection(); });
}

void WebsocketSession::queue(SharedText text) {
    if (writer_stopped_) return;
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) return do_write();
    // A write is in flight; on_write starts the next.
    waiting_bytes_ += queue_.back()->size();
    if (waiting_bytes_ > max_waiting_bytes) drop_connection();
}

void WebsocketSession::do_write() {
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()),
                    beast::bind_front_handler(&WebsocketSession::on_write, shared_from_this()));
}

void WebsocketSession::on_write(beast::error_code ec, std::size_t) {
    if (ec || writer_stopped_) {
        // A failed write ends only the writer; the receive loop notices the loss itself.
        writer_stopped_ = true;
        queue_.clear();
        waiting_bytes_ = 0;
    } else {
        queue_.pop_front();
        if (!queue_.empty()) {
            waiting_bytes_ -= queue_.front()->size();
            return do_write();
        }
    }
    if (left_) do_teardown();
}

void WebsocketSession::close_session() {
    if (closing_) return;
    closing_ = true;
    if (!own_pid_) return on_left();
    hub_->with([self = shared_from_this(), pid = *own_pid_](Hub& hub) {
        leave(hub, pid);
        net::defer(self->ws_.get_executor(), [self] { self->on_left(); });
    });
}

void WebsocketSession::on_left() {
    left_ = true;
    if (queue_.empty()) do_teardown();  // otherwise on_write does once the queue is drained
}

void WebsocketSession::do_teardown() {
    if (tearing_down_) return;
    tearing_down_ = true;
    if (!beast::get_lowest_layer(ws_).socket().is_open()) return;  // the layer closed it already
    // No Close frame of our own: our side ends and the socket closes.
    async_teardown(beast::role_type::server, ws_.next_layer(),
                   [self = shared_from_this()](beast::error_code) {});
}

void WebsocketSession::drop_connection() {
    if (!writer_stopped_) {
        writer_stopped_ = true;
        // The front may be in flight; its buffer must live until on_write.
        if (queue_.size() > 1) queue_.erase(queue_.begin() + 1, queue_.end());
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
}

void handle_ws(beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub, HttpRequest req) {
    std::make_shared<WebsocketSession>(std::move(stream), std::move(hub))->run(std::move(req));
}

}  // namespace tessaly
