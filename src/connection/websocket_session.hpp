// One upgraded connection: the receive loop that feeds the hub, and the
// outbound queue with its writer. Everything of one session runs on its own
// strand, so its state needs no lock.
#pragma once

#include "connection/bounded_teardown.hpp"
#include "game/locked_hub.hpp"
#include "game/outbox.hpp"
#include "protocol/client_msg.hpp"
#include "server/root_handler.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tessaly {

// Bytes waiting behind the text being written past which a connection counts
// as failed. A full server's snapshots for a whole minute come to far less,
// so only a client that has stopped reading gets here, and it must not
// exhaust the server's memory. The text in flight is not counted: a large
// world's welcome may alone be bigger.
inline constexpr std::size_t max_waiting_bytes = 8 * 1024 * 1024;

class WebsocketSession : public Outbox, public std::enable_shared_from_this<WebsocketSession> {
public:
    WebsocketSession(boost::beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub);

    // Answers the handshake `req` (already decided to upgrade) and starts reading.
    void run(HttpRequest req);

    // From any thread: queues the text for the writer, or discards it once
    // the writer has gone.
    void send(SharedText text) override;
    // From any thread: ends the connection as a failed one; the leave follows.
    void disconnect() override;

private:
    using Socket = boost::beast::websocket::stream<TeardownBoundedStream>;

    void on_accept(boost::beast::error_code ec);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void on_message(ClientMsg msg);
    void on_admission(std::optional<std::uint32_t> pid);

    void queue(SharedText text);
    void do_write();
    void on_write(boost::beast::error_code ec, std::size_t bytes);

    // The receive loop's end, whatever the cause: the leave when admitted,
    // then the queue drains and the socket closes.
    void close_session();
    void on_left();
    void do_teardown();
    // Ends the connection as a failed one: the writer stops, the socket
    // closes, and the pending read's error leads to close_session.
    void drop_connection();

    Socket ws_;
    std::shared_ptr<LockedHub> hub_;
    std::string peer_address_;
    boost::beast::flat_buffer buffer_;
    std::deque<SharedText> queue_;  // the front is being written
    std::size_t waiting_bytes_ = 0;  // all but the front
    bool writer_stopped_ = false;  // later texts are discarded
    bool closing_ = false;         // the receive loop has ended
    bool left_ = false;            // the leave is done: close once the queue is empty
    bool tearing_down_ = false;
    std::optional<std::uint32_t> own_pid_;
};

// Starts a session for an upgraded connection.
void handle_ws(boost::beast::tcp_stream&& stream, std::shared_ptr<LockedHub> hub, HttpRequest req);

}  // namespace tessaly
