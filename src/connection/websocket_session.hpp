// One upgraded connection: the receive loop that feeds the game, and the
// inbox from which the game's texts go to the player's socket. Everything of
// one session but the inbox runs on its own strand, so it needs no lock.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection_options.hpp"
#include "connection/drain_queue.hpp"
#include "connection/partial_messages.hpp"
#include "connection/player_socket.hpp"
#include "connection/unjoined_connections.hpp"
#include "connection/websocket_handshake.hpp"
#include "game/locked_hub.hpp"
#include "game/message_limits.hpp"
#include "game/outbox.hpp"
#include "protocol/client_msg.hpp"

namespace tessaly {

// What the HTTP phase hands over with a connection it upgrades.
struct Upgrade {
    HttpRequest request;      // the handshake, already decided to upgrade
    std::string early_bytes;  // read past the handshake: the client's first frames
    std::string address;      // the player's: the peer's, or the one a trusted proxy named
    ConnectionOptions options{};
};

class WebsocketSession : public Outbox,
                         public Drainable,
                         public PlayerSocket::Reader,
                         public std::enable_shared_from_this<WebsocketSession> {
public:
    WebsocketSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<LockedHub> hub,
                     std::shared_ptr<DrainQueue> drains,
                     std::shared_ptr<UnjoinedConnections> unjoined,
                     std::shared_ptr<PartialMessages> partials, std::string address,
                     ConnectionOptions options = {});

    // Answers the handshake `req` (already decided to upgrade) and starts
    // reading, `early_bytes` first.
    void run(const HttpRequest& req, std::string_view early_bytes);

    // From any thread: queues the text for the socket, or discards it once
    // the socket has stopped writing.
    void send(SharedText text) override;
    // From any thread: ends the connection as a failed one; the leave follows.
    void disconnect() override;
    // From any thread: after the texts sent so far, a Close with `code` and
    // `reason`; the connection ends at the client's answer or within
    // close_answer_wait, and the leave follows.
    void close(std::uint16_t code, std::string reason) override;
    // From a drain batch: moves the inbox onto the socket, on this strand.
    void drain() override;

private:
    void on_text(std::string_view text) override;
    void on_end() override;
    void on_message(ClientMsg msg, std::size_t text_size);
    void on_admission(std::optional<std::uint32_t> pid);

    // The game side: the session's only calls into the game, each under the
    // hub's lock. Reading waits for each to be done.
    void join_game(client::Join join);
    void play(ClientMsg msg, std::size_t text_size);
    void leave_game();

    // Moves the texts sent from other strands onto the socket, in their
    // order, and writes them out.
    void drain_inbox();
    void take_inbox();

    // The receive loop's end, whatever the cause: the leave when admitted,
    // then what is left to write goes out and the socket closes.
    void close_session();
    void on_left();

    PlayerSocket socket_;
    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<DrainQueue> drains_;
    std::shared_ptr<UnjoinedConnections> unjoined_;
    UnjoinedConnections::Ticket unjoined_ticket_ = 0;
    std::string peer_address_;  // the player's address, as Upgrade::address
    const ConnectionOptions options_;
    MessageLimits limits_;
    // Texts handed over by send(): a burst of them (the pjoins of a join
    // storm) costs one drain, not one each.
    std::mutex inbox_mutex_;
    std::vector<SharedText> inbox_;
    // Whether a drain is on its way: at once, or after the relay batch.
    enum class Drain { none, gathered, scheduled };
    Drain drain_ = Drain::none;
    bool sent_before_ = false;
    std::vector<SharedText> arrived_;  // the drained inbox; kept for its capacity
    bool closing_ = false;             // the receive loop has ended
    std::optional<std::uint32_t> own_pid_;
};

// Starts a session for an upgraded connection.
void handle_ws(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<LockedHub> hub,
               std::shared_ptr<DrainQueue> drains, std::shared_ptr<UnjoinedConnections> unjoined,
               std::shared_ptr<PartialMessages> partials, Upgrade upgrade);

}  // namespace tessaly
