#include "connection/websocket_session.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "connection/permessage_deflate.hpp"
#include "game/game_messages.hpp"
#include "protocol/json_value.hpp"
#include "protocol/metrics.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

namespace net = boost::asio;

WebsocketSession::WebsocketSession(net::ip::tcp::socket socket, std::shared_ptr<LockedHub> hub,
                                   std::shared_ptr<DrainQueue> drains,
                                   std::shared_ptr<UnjoinedConnections> unjoined,
                                   std::shared_ptr<PartialMessages> partials, std::string address,
                                   ConnectionOptions options)
    : socket_(std::move(socket)),
      hub_(std::move(hub)),
      drains_(std::move(drains)),
      unjoined_(std::move(unjoined)),
      peer_address_(std::move(address)),
      options_(options) {
    // Until its join a stranger needs room for a join, no more.
    socket_.limit_messages(max_unjoined_message);
    socket_.share_budget(std::move(partials));
}

void WebsocketSession::run(const HttpRequest& req, std::string_view early_bytes) {
    // A player may sit idle for as long as it likes; a vanished peer is found
    // by TCP keep-alive. Until it joins, the join deadline applies.
    unjoined_ticket_ = unjoined_->add(weak_from_this(), peer_address_);
    std::optional<std::string> extensions;
    if (options_.compression) extensions = answer_deflate_offers(extension_offers(req));
    if (extensions) socket_.use_compression();
    socket_.send_bytes(make_text(upgrade_answer(req, extensions)));
    socket_.start(weak_from_this(), early_bytes);
}

void WebsocketSession::on_text(std::string_view text) {
    auto decoded = decode_client_msg(text);
    auto* msg = std::get_if<ClientMsg>(&decoded);
    if (!msg) return socket_.read_next();
    metrics::server_metrics().received[msg->index()].add();
    on_message(std::move(*msg), text.size());
}

void WebsocketSession::on_end() {
    close_session();
}  // Close, end of stream or any receive error

void WebsocketSession::on_message(ClientMsg msg, std::size_t text_size) {
    if (auto* ping = std::get_if<client::Ping>(&msg)) {
        // Behind everything sent to this player so far, the effects of its own
        // earlier messages among them: a pong is also a barrier.
        take_inbox();
        socket_.send_text(make_text(encode_server_msg(server::Pong{ping->ts}), Delivery::at_once));
        socket_.flush();
        return socket_.read_next();
    }
    if (auto* join = std::get_if<client::Join>(&msg)) {
        if (own_pid_) return socket_.read_next();
        // Its join has come: admitted or denied, the cap no longer ends it.
        unjoined_->remove(unjoined_ticket_);
        return join_game(std::move(*join));
    }
    if (!own_pid_) return socket_.read_next();
    play(std::move(msg), text_size);
}

void WebsocketSession::on_admission(std::optional<std::uint32_t> pid) {
    if (!pid) return close_session();  // denied: the "deny" is already queued
    own_pid_ = pid;
    socket_.limit_messages(max_message_size);
    socket_.read_next();
}

void WebsocketSession::join_game(client::Join join) {
    // Nothing after a "join" is read before it is decided.
    hub_->with([self = shared_from_this(), join = std::move(join)](Hub& hub) {
        OutboxPtr own = self;
        auto pid = hub.on_join(join, own, self->peer_address_);
        net::defer(self->socket_.get_executor(), [self, pid] { self->on_admission(pid); });
    });
}

void WebsocketSession::play(ClientMsg msg, std::size_t text_size) {
    if (!check_before_lock(msg) || !limits_.allow(msg, text_size)) return socket_.read_next();
    // What a kept state costs is measured here, not under the hub's lock.
    if (auto* state = std::get_if<client::State>(&msg))
        state->text_size = json_text_size(state->data);
    // One message at a time: it keeps the order and holds back a flooding client.
    hub_->with(
        [self = shared_from_this(), msg = std::move(msg), pid = *own_pid_](Hub& hub) mutable {
            OutboxPtr own = self;
            hub.on_message(pid, msg, own);
            net::defer(self->socket_.get_executor(), [self] { self->socket_.read_next(); });
        });
}

void WebsocketSession::leave_game() {
    hub_->with([self = shared_from_this(), pid = *own_pid_](Hub& hub) {
        hub.on_leave(pid);
        net::defer(self->socket_.get_executor(), [self] { self->on_left(); });
    });
}

void WebsocketSession::send(SharedText text) {
    bool newcomer = false;
    bool later = false;
    {
        std::lock_guard lock(inbox_mutex_);
        // A relayed text may wait for the batch; anything due at once takes
        // what waits along, so the order stays as it was handed over.
        const bool may_wait = options_.relay_batch.count() > 0 && sent_before_ &&
                              text->delivery() == Delivery::relayed;
        inbox_.push_back(std::move(text));
        if (drain_ == Drain::scheduled) return;  // the drain on its way takes this one too
        if (may_wait && drain_ == Drain::gathered) return;
        later = may_wait;
        drain_ = later ? Drain::gathered : Drain::scheduled;
        newcomer = !sent_before_;
        sent_before_ = true;
    }
    if (later) return drains_->schedule_after(shared_from_this(), options_.relay_batch);
    // A joining player's first text (its welcome, or a deny) goes ahead: in a
    // storm of joins everyone else waits for a "pjoin" at most a batch longer.
    drains_->schedule(shared_from_this(), newcomer);
}

void WebsocketSession::drain() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->drain_inbox(); });
}

void WebsocketSession::drain_inbox() {
    take_inbox();
    socket_.flush();  // a client too far behind is dropped by the socket
}

void WebsocketSession::take_inbox() {
    {
        std::lock_guard lock(inbox_mutex_);
        arrived_.swap(inbox_);
        drain_ = Drain::none;
    }
    for (auto& text : arrived_) socket_.send_text(std::move(text));
    arrived_.clear();
}

void WebsocketSession::disconnect() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->socket_.abandon(); });
}

void WebsocketSession::close(std::uint16_t code, std::string reason) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), code, reason = std::move(reason)] {
                  self->take_inbox();  // what was sent before the Close goes ahead of it
                  self->socket_.send_close(code, reason);
              });
}

void WebsocketSession::close_session() {
    if (closing_) return;
    closing_ = true;
    unjoined_->remove(unjoined_ticket_);
    if (!own_pid_) return on_left();
    leave_game();
}

void WebsocketSession::on_left() {
    drain_inbox();  // the last texts (a "deny", say) go out before the socket closes
    // No Close frame of our own: our side ends and the socket closes.
    socket_.close();
}

void handle_ws(net::ip::tcp::socket&& socket, std::shared_ptr<LockedHub> hub,
               std::shared_ptr<DrainQueue> drains, std::shared_ptr<UnjoinedConnections> unjoined,
               std::shared_ptr<PartialMessages> partials, Upgrade upgrade) {
    std::make_shared<WebsocketSession>(std::move(socket), std::move(hub), std::move(drains),
                                       std::move(unjoined), std::move(partials),
                                       std::move(upgrade.address), upgrade.options)
        ->run(upgrade.request, upgrade.early_bytes);
}

}  // namespace tessaly
