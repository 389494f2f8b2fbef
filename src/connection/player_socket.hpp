// One player's TCP socket and both directions of the WebSocket on it.
// - Reading: the bytes go through a FrameReader; text messages go to the
//   session one at a time, as it asks for them. Pings are answered with
//   pongs, a client's Close with a Close, a protocol error with a Close that
//   names it; binary messages and pongs are let go.
// - Writing: texts are framed here and all that is waiting goes to the system
//   in one gathered write, at once. Only when the socket's buffer is full does
//   the writing wait, for the socket to take more. Every byte queued counts
//   against one bound, pongs and Closes as much as texts: a client that sends
//   pings and never reads grows the queue as surely as one that stops reading
//   texts.
// - Closing is bounded: what is left to write goes out within a linger, our
//   side of the stream ends, and the socket closes at the client's end of the
//   stream or when the linger runs out, so that a client which keeps its
//   socket open cannot keep its player in the game.
// Everything here runs on the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "connection/frame_reader.hpp"
#include "connection/partial_messages.hpp"
#include "connection/websocket_frame.hpp"
#include "game/outbox.hpp"

namespace tessaly {

// How long a closing connection waits for its last texts to be taken and for
// the client's end of the stream: long enough that the last texts are not cut
// off by a reset, short enough that a client which keeps the connection open
// cannot hold on to its name.
inline constexpr auto closing_linger = std::chrono::seconds(5);

// How long a connection we close politely waits for the client's Close in
// answer before it ends all the same.
inline constexpr auto close_answer_wait = std::chrono::seconds(2);

// The most of a Close frame's reason: the control payload less the code.
inline constexpr std::size_t max_close_reason = 123;

// Bytes waiting behind the frame being written past which a connection counts
// as failed. A full server's snapshots for a whole minute come to far less,
// so only a client that has stopped reading gets here, and it must not
// exhaust the server's memory. The frame being written is not counted: a
// large world's welcome may alone be bigger.
inline constexpr std::size_t max_waiting_bytes = 8 * 1024 * 1024;
// What the queue keeps for each waiting frame beside its bytes (its entry, the
// text's own allocation), counted with them: a pong to an empty ping is two
// bytes, and a flood of them must be bounded in memory, not only in bytes.
inline constexpr std::size_t waiting_frame_overhead = 96;

class PlayerSocket {
public:
    // The session's side: called on the socket's strand.
    class Reader {
    public:
        // A text message; read_next() asks for the one after it.
        virtual void on_text(std::string_view text) = 0;  // `text` lives until it returns
        // Reading is over: the client's Close (answered already), a protocol
        // error (our Close sent), the end of the stream or a receive error.
        virtual void on_end() = 0;

    protected:
        ~Reader() = default;
    };

    explicit PlayerSocket(boost::asio::ip::tcp::socket socket,
                          std::chrono::steady_clock::duration linger = closing_linger);
    ~PlayerSocket();
    PlayerSocket(const PlayerSocket&) = delete;
    PlayerSocket& operator=(const PlayerSocket&) = delete;

    boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Starts reading, `early_bytes` (read past the handshake by the HTTP
    // phase) first. The operations in flight keep `reader` alive.
    void start(std::weak_ptr<Reader> reader, std::string_view early_bytes = {});
    // Reads on, after on_text.
    void read_next();
    // The largest message the client may send from the next one on; past it
    // reading ends with Close 1009.
    void limit_messages(std::size_t max_message) { frames_.limit_messages(max_message); }
    // Before start(): the message begun counts against `budget`, which may
    // cut it (Close 1009) to make room.
    void share_budget(std::shared_ptr<PartialMessages> budget) { budget_ = std::move(budget); }

    // permessage-deflate was agreed: texts long enough go out compressed, in
    // the frame their first compressed recipient made, and compressed
    // messages are read.
    void use_compression();

    // Queues bytes as they are, outside any frame: the handshake's answer.
    void send_bytes(SharedText bytes);
    // Queues `text` as one unmasked, unfragmented text frame, written by the
    // next flush(). Discarded once the socket has failed, a Close has been
    // sent, or close() was called.
    void send_text(SharedText text);
    // Hands the system all that is queued, as far as the socket takes it; the
    // rest follows as soon as it takes more. Past max_waiting_bytes the
    // socket is abandoned.
    void flush();
    // Bytes queued behind the frame being written: not taken by the system yet.
    std::size_t unsent_bytes() const;
    // What the frames behind the one being written cost: their bytes and
    // waiting_frame_overhead each.
    std::size_t waiting_cost() const;

    // Queues a Close frame with `code` and `reason` (cut to max_close_reason
    // bytes, at a character's boundary) behind what is queued, and writes it;
    // nothing may follow it. What the client sends afterwards but its Close
    // is let go; reading ends with that Close, or when `answer_wait` runs
    // out without it (the socket is then abandoned).
    void send_close(std::uint16_t code, std::string_view reason,
                    std::chrono::steady_clock::duration answer_wait = close_answer_wait);

    // Ends the connection gracefully, once; reading must be over or paused.
    void close();
    // Stops writing for good: queued texts are dropped and the socket closes.
    void abandon();

private:
    using Bytes = std::shared_ptr<const std::string>;

    // One queued frame: its head (none for bytes sent as they are, or a
    // frame made whole) and the bytes after it, which may belong to a text
    // shared with other connections.
    struct Piece {
        FrameHead head;
        Bytes body;
        bool text = false;  // a text message, counted as sent once written
        std::size_t size() const { return head.size + body->size(); }
    };

    void read_more(std::shared_ptr<Reader> reader);
    // Tells the budget what the message begun holds now, when that changed.
    void report_partial();
    // The budget's cut, on the strand: the message begun is let go and
    // reading ends with Close 1009.
    void cut_message();
    // `close_with`: the code of the Close that answers the end, if any.
    void end_reading(Reader& reader, std::optional<std::uint16_t> close_with);
    void send_control(Opcode opcode, std::string_view payload);
    void queue_piece(Piece piece);
    // Writes as much as the socket takes without waiting.
    void write_queued();
    // Marks `bytes` as taken by the system, from the front of the queue.
    void consume(std::size_t bytes);
    void fail();
    // Keep-alive or the user timeout found the peer gone.
    void note_dead_peer();
    void wake_closer();
    // The steps of close() once the last bytes are out (or dropped).
    void end_sending(std::shared_ptr<Reader> keep);
    void discard_input(std::shared_ptr<Reader> keep);

    boost::asio::ip::tcp::socket socket_;
    const std::chrono::steady_clock::duration linger_;
    std::weak_ptr<Reader> reader_;

    FrameReader frames_;
    std::shared_ptr<PartialMessages> budget_;
    PartialMessages::Id budget_id_ = 0;
    std::size_t reported_partial_ = 0;
    bool cut_ = false;  // by the budget, while a read was in flight
    bool compression_ = false;
    bool delivering_ = false;  // inside on_text
    bool reading_over_ = false;

    std::deque<Piece> pending_;
    std::size_t front_written_ = 0;  // of the first piece, head first
    std::size_t unsent_bytes_ = 0;
    bool waiting_ = false;  // for the socket to take more
    bool failed_ = false;
    bool dead_peer_noted_ = false;
    bool closed_ = false;                     // no more frames may be queued
    bool closing_ = false;                    // close() was called
    bool closer_waiting_ = false;             // close() waits for the queue to empty
    boost::asio::steady_timer timer_;         // the linger; cancelled when the queue empties
    boost::asio::steady_timer answer_timer_;  // send_close's wait for the client's Close
};

}  // namespace tessaly
