// The TCP stream under a player's WebSocket. It does two things the WebSocket
// layer does not:
// - Texts to the player are framed here and written in batches: all that is
//   waiting goes to the system in one gathered write, at once, where the
//   layer takes one write, and one turn of the runtime's queue, per text. In
//   a join storm a player is sent a "pjoin" for every other player; one at a
//   time they could not be written as fast as they came. Only when the
//   socket's buffer is full does the writing wait, for the socket to take
//   more. The layer's own writes (the handshake answer, its control frames)
//   are copied into the same sequence, so bytes keep their order and frames
//   never interleave.
// - Every byte queued for the player counts against one bound, the layer's
//   pongs and Close replies as much as the texts: a client that sends pings
//   and never reads grows the queue as surely as one that stops reading texts.
// - The closing is bounded. The layer ends a connection (after a Close, or
//   when it fails one for a protocol error) by shutting down our side and then
//   waiting for the client's end of the stream; a client that never ends it,
//   or never reads what is left to write, would keep its player in the game.
// - Bytes the HTTP phase read past the handshake are the first the layer reads.
// Everything here runs on the connection's strand.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "game/outbox.hpp"

namespace tessaly {

// How long a closing connection waits for its last texts to be taken and for
// the client's end of the stream: long enough that the last texts are not cut
// off by a reset, short enough that a client which keeps the connection open
// cannot hold on to its name.
inline constexpr auto closing_linger = std::chrono::seconds(5);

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

class PlayerStream : public boost::beast::tcp_stream {
public:
    explicit PlayerStream(boost::beast::tcp_stream&& stream);

    // The object whose life the writes in flight extend (the session).
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Queues `text` as one unmasked, unfragmented text frame, written by the
    // next flush(). Discarded once the stream has failed, the layer has sent
    // its Close, or end_texts() was called.
    void send_text(SharedText text);
    // Hands the system all that is queued, as far as the socket takes it; the
    // rest follows as soon as it takes more.
    void flush();
    // Bytes queued behind the frame being written: not taken by the system yet.
    std::size_t unsent_bytes() const {
        if (pending_.empty()) return 0;
        const Piece& front = pending_.front();
        return unsent_bytes_ - (front.head_size + front.body->size() - front_written_);
    }
    // What the frames behind the one being written cost: their bytes and
    // waiting_frame_overhead each. Past max_waiting_bytes the stream is abandoned.
    std::size_t waiting_cost() const {
        if (pending_.empty()) return 0;
        return unsent_bytes() + (pending_.size() - 1) * waiting_frame_overhead;
    }
    // Takes no more texts; those queued still go out (the connection is closing).
    void end_texts() { closed_ = true; }
    // Stops writing for good: queued texts are dropped and the socket closes.
    void abandon();

    // Bytes already read from the socket (past the HTTP request), handed to
    // the layer by the first reads.
    void set_early_bytes(std::string bytes) { early_ = std::move(bytes); }

    // The layer's reads: the early bytes first, then the socket.
    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& buffers) {
                if (early_.empty())
                    return boost::beast::tcp_stream::async_read_some(buffers, std::move(handler));
                const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(early_));
                early_.erase(0, n);
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(ex, boost::beast::bind_front_handler(
                                          std::move(handler), boost::beast::error_code{}, n));
            },
            token, buffers);
    }

    // The WebSocket layer's writes: taken whole into the sequence at once.
    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& buffers) {
                const std::size_t size = boost::asio::buffer_size(buffers);
                boost::beast::error_code ec;
                if (!failed_) {
                    take_layer_bytes(buffers, size);
                    flush();
                }
                if (failed_) ec = boost::asio::error::broken_pipe;
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(
                    ex, boost::beast::bind_front_handler(std::move(handler), ec, ec ? 0 : size));
            },
            token, buffers);
    }

    // Completes once nothing is left to write (written or dropped), or after
    // `limit`; then `ec` is timed_out.
    template <class Token>
    auto async_wait_written(std::chrono::steady_clock::duration limit, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code)>(
            [this, limit, started = false](auto& self, boost::beast::error_code ec = {}) mutable {
                if (!started) {
                    started = true;
                    if (pending_.empty()) return boost::asio::post(get_executor(), std::move(self));
                    has_waiter_ = true;
                    written_.expires_after(limit);
                    return written_.async_wait(std::move(self));
                }
                // Cancelled when the sequence empties; a wait that ran out is the limit.
                self.complete(ec == boost::asio::error::operation_aborted || pending_.empty()
                                  ? boost::beast::error_code{}
                                  : boost::beast::error_code(boost::asio::error::timed_out));
            },
            token, written_);
    }

private:
    // One queued frame: its header (none for the layer's own bytes) and body.
    struct Piece {
        std::array<unsigned char, 10> head{};
        std::uint8_t head_size = 0;
        SharedText body;
    };

    template <class ConstBuffers>
    void take_layer_bytes(const ConstBuffers& buffers, std::size_t size) {
        std::string bytes(size, '\0');
        boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
        // The layer's Close ends what we may send: nothing follows it on the wire.
        if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == close_frame_start) {
            closed_ = true;
            refuse_unsendable_close_code(bytes);
        }
        queue_piece(Piece{{}, 0, make_text(std::move(bytes))});
    }

    static constexpr unsigned char close_frame_start = 0x88;  // FIN and the Close opcode

    // The layer answers a client's Close with the client's own code, and lets
    // through those no endpoint may send (5000 and above): such a Close is a
    // protocol error, and the answer becomes a Close 1002.
    static void refuse_unsendable_close_code(std::string& frame);
    void queue_piece(Piece piece);
    // Writes as much as the socket takes without waiting.
    void write_queued();
    // Marks `bytes` as taken by the system, from the front of the sequence.
    void consume(std::size_t bytes);
    void fail();
    void wake_waiters();

    std::weak_ptr<void> owner_;
    std::string early_;
    std::deque<Piece> pending_;
    std::size_t front_written_ = 0;  // of the first piece, header first
    std::size_t unsent_bytes_ = 0;
    bool waiting_ = false;  // for the socket to take more
    bool failed_ = false;
    bool closed_ = false;
    bool has_waiter_ = false;
    boost::asio::steady_timer written_;  // waiters are woken by cancelling it
};

namespace detail {

// Let the last texts go out (within closing_linger), shut down sending,
// discard input until the client's end of the stream or closing_linger, then
// close the socket.
struct BoundedTeardownOp {
    PlayerStream& stream;
    std::unique_ptr<std::array<char, 512>> discard = std::make_unique<std::array<char, 512>>();
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
        if (step == 0) {
            step = 1;
            return stream.async_wait_written(closing_linger, std::move(self));
        }
        if (step == 1) {
            step = 2;
            if (ec) stream.abandon();  // the client is not reading: a reset ends it
            boost::beast::error_code ignored;
            stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
            stream.expires_after(closing_linger);
        } else if (ec) {
            boost::beast::error_code ignored;
            stream.socket().close(ignored);
            return self.complete(ec == boost::asio::error::eof ? boost::beast::error_code{} : ec);
        }
        stream.async_read_some(boost::asio::buffer(*discard), std::move(self));
    }
};

}  // namespace detail

// Found by the WebSocket layer for PlayerStream; the role does not change
// anything, as the server always ends its side first.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, PlayerStream& stream, TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
        detail::BoundedTeardownOp{stream}, handler, stream);
}

}  // namespace tessaly
