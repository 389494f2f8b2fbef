// One upgraded connection: the receive loop that feeds the hub, and the
// inbox from which the hub's texts go to the connection's writer. Everything
// of one session but the inbox runs on its own strand, so it needs no lock.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/drain_queue.hpp"
#include "connection/message_limits.hpp"
#include "connection/player_stream.hpp"
#include "connection/unjoined_connections.hpp"
#include "game/locked_hub.hpp"
#include "game/outbox.hpp"
#include "protocol/client_msg.hpp"
#include "connection/root_handler.hpp"

namespace tessaly {

// What the HTTP phase hands over with a connection it upgrades.
struct Upgrade {
    HttpRequest request;      // the handshake, already decided to upgrade
    std::string early_bytes;  // read past the handshake: the client's first frames
    std::string address;      // the player's: the peer's, or the one a trusted proxy named
};

class WebsocketSession : public Outbox,
                         public Drainable,
                         public std::enable_shared_from_this<WebsocketSession> {
public:
    WebsocketSession(boost::beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub,
                     std::shared_ptr<DrainQueue> drains,
                     std::shared_ptr<UnjoinedConnections> unjoined, std::string address);

    // Answers the handshake `req` (already decided to upgrade) and starts
    // reading, `early_bytes` first.
    void run(HttpRequest req, std::string early_bytes);

    // From any thread: queues the text for the writer, or discards it once
    // the writer has gone.
    void send(SharedText text) override;
    // From any thread: ends the connection as a failed one; the leave follows.
    void disconnect() override;
    // From a drain batch: moves the inbox onto the writer, on this strand.
    void drain() override;

private:
    using Socket = boost::beast::websocket::stream<PlayerStream>;

    void on_accept(boost::beast::error_code ec);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void on_message(ClientMsg msg, std::size_t text_size);
    void on_admission(std::optional<std::uint32_t> pid);

    // Moves the texts sent from other strands onto the writer, in their
    // order, and writes them out.
    void drain_inbox();
    void take_inbox();
    // Hands what is queued to the system; a client too far behind is dropped
    // by the stream.
    void write_out();

    // The receive loop's end, whatever the cause: the leave when admitted,
    // then what is left to write goes out and the socket closes.
    void close_session();
    void on_left();
    void do_teardown();
    // Ends the connection as a failed one: the writer stops, the socket
    // closes, and the pending read's error leads to close_session.
    void drop_connection();

    Socket ws_;
    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<DrainQueue> drains_;
    std::shared_ptr<UnjoinedConnections> unjoined_;
    UnjoinedConnections::Ticket unjoined_ticket_ = 0;
    std::string peer_address_;  // the player's address, as Upgrade::address
    MessageLimits limits_;
    boost::beast::flat_buffer buffer_;
    // Texts handed over by send(): a burst of them (the pjoins of a join
    // storm) costs one drain, not one each.
    std::mutex inbox_mutex_;
    std::vector<SharedText> inbox_;
    bool drain_scheduled_ = false;
    bool sent_before_ = false;
    std::vector<SharedText> arrived_;  // the drained inbox; kept for its capacity
    bool closing_ = false;             // the receive loop has ended
    bool tearing_down_ = false;
    std::optional<std::uint32_t> own_pid_;
};

// Starts a session for an upgraded connection.
void handle_ws(boost::beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub,
               std::shared_ptr<DrainQueue> drains, std::shared_ptr<UnjoinedConnections> unjoined,
               Upgrade upgrade);

}  // namespace tessaly
