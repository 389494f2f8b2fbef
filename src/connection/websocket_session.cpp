#include "connection/websocket_session.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <string_view>
#include <utility>

#include "game/admission.hpp"
#include "game/game_messages.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kept_read_capacity = 64 * 1024;

}  // namespace

WebsocketSession::WebsocketSession(beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub,
                                   std::shared_ptr<DrainQueue> drains,
                                   std::shared_ptr<UnjoinedConnections> unjoined,
                                   std::string address)
    : ws_(PlayerStream(std::move(stream))),
      hub_(std::move(hub)),
      drains_(std::move(drains)),
      unjoined_(std::move(unjoined)),
      peer_address_(std::move(address)) {}

void WebsocketSession::run(HttpRequest req, std::string early_bytes) {
    // A player may sit idle for as long as it likes; a vanished peer is found
    // by TCP keep-alive. Until it joins, the join deadline applies.
    beast::get_lowest_layer(ws_).expires_never();
    unjoined_ticket_ = unjoined_->add(weak_from_this());
    ws_.next_layer().set_owner(weak_from_this());
    ws_.next_layer().set_early_bytes(std::move(early_bytes));
    ws_.set_option(websocket::stream_base::decorator(handshake_decorator(req)));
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
    const std::size_t size = data.size();
    auto decoded = decode_client_msg(std::string_view(static_cast<const char*>(data.data()), size));
    buffer_.consume(size);
    auto* msg = std::get_if<ClientMsg>(&decoded);
    if (!msg) return do_read();
    on_message(std::move(*msg), size);
}

void WebsocketSession::on_message(ClientMsg msg, std::size_t text_size) {
    if (auto* ping = std::get_if<client::Ping>(&msg)) {
        // Behind everything sent to this player so far, the effects of its own
        // earlier messages among them: a pong is also a barrier.
        take_inbox();
        ws_.next_layer().send_text(make_text(encode_server_msg(server::Pong{ping->ts})));
        write_out();
        return do_read();
    }
    auto self = shared_from_this();
    if (auto* join = std::get_if<client::Join>(&msg)) {
        if (own_pid_) return do_read();
        // Reading waits for the answer: nothing after a "join" is read before it is decided.
        hub_->with([self, join = std::move(*join)](Hub& hub) {
            OutboxPtr own = self;
            auto pid = hub.on_join(join, own, self->peer_address_);
            if (pid) self->unjoined_->remove(self->unjoined_ticket_);
            net::defer(self->ws_.get_executor(), [self, pid] { self->on_admission(pid); });
        });
        return;
    }
    if (!own_pid_ || !check_before_lock(msg) || !limits_.allow(msg, text_size)) return do_read();
    // One message at a time: it keeps the order and holds back a flooding client.
    hub_->with([self, msg = std::move(msg), pid = *own_pid_](Hub& hub) mutable {
        OutboxPtr own = self;
        hub.on_message(pid, msg, own);
        net::defer(self->ws_.get_executor(), [self] { self->do_read(); });
    });
}

void WebsocketSession::on_admission(std::optional<std::uint32_t> pid) {
    if (!pid) return close_session();  // denied: the "deny" is already queued
    own_pid_ = pid;
    do_read();
}

void WebsocketSession::send(SharedText text) {
    bool newcomer = false;
    {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(std::move(text));
        if (drain_scheduled_) return;  // the drain on its way takes this one too
        drain_scheduled_ = true;
        newcomer = !sent_before_;
        sent_before_ = true;
    }
    // A joining player's first text (its welcome, or a deny) goes ahead: in a
    // storm of joins everyone else waits for a "pjoin" at most a batch longer.
    drains_->schedule(shared_from_this(), newcomer);
}

void WebsocketSession::drain() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->drain_inbox(); });
}

void WebsocketSession::drain_inbox() {
    take_inbox();
    write_out();
}

void WebsocketSession::take_inbox() {
    {
        std::lock_guard lock(inbox_mutex_);
        arrived_.swap(inbox_);
        drain_scheduled_ = false;
    }
    for (auto& text : arrived_) ws_.next_layer().send_text(std::move(text));
    arrived_.clear();
}

void WebsocketSession::disconnect() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->drop_connection(); });
}

void WebsocketSession::write_out() {
    ws_.next_layer().flush();
}

void WebsocketSession::close_session() {
    if (closing_) return;
    closing_ = true;
    unjoined_->remove(unjoined_ticket_);
    if (!own_pid_) return on_left();
    hub_->with([self = shared_from_this(), pid = *own_pid_](Hub& hub) {
        hub.on_leave(pid);
        net::defer(self->ws_.get_executor(), [self] { self->on_left(); });
    });
}

void WebsocketSession::on_left() {
    drain_inbox();  // the last texts (a "deny", say) go out before the socket closes
    do_teardown();
}

void WebsocketSession::do_teardown() {
    if (tearing_down_) return;
    tearing_down_ = true;
    ws_.next_layer().end_texts();
    if (!beast::get_lowest_layer(ws_).socket().is_open()) return;  // the layer closed it already
    // No Close frame of our own: our side ends and the socket closes.
    async_teardown(beast::role_type::server, ws_.next_layer(),
                   [self = shared_from_this()](beast::error_code) {});
}

void WebsocketSession::drop_connection() {
    ws_.next_layer().abandon();
}

void handle_ws(beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub,
               std::shared_ptr<DrainQueue> drains, std::shared_ptr<UnjoinedConnections> unjoined,
               Upgrade upgrade) {
    std::make_shared<WebsocketSession>(std::move(stream), std::move(hub), std::move(drains),
                                       std::move(unjoined), std::move(upgrade.address))
        ->run(std::move(upgrade.request), std::move(upgrade.early_bytes));
}

}  // namespace tessaly
