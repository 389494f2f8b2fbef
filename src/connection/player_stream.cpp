#include "connection/player_stream.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>

namespace tessaly {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Buffers per gathered write: the most the system takes in one call, two per
// text (its header and its body).
constexpr std::size_t max_batch_buffers = IOV_MAX;

// The status codes an endpoint may put in a Close frame (RFC 6455 and the
// codes registered since).
bool is_sendable_close_code(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

PlayerStream::PlayerStream(beast::tcp_stream&& stream)
    : beast::tcp_stream(std::move(stream)), written_(get_executor()) {}

void PlayerStream::send_text(SharedText text) {
    if (failed_ || closed_) return;
    Piece piece;
    const std::uint64_t size = text->size();
    piece.head[0] = 0x81;  // FIN and the text opcode; a server's frames are not masked
    if (size < 126) {
        piece.head[1] = static_cast<unsigned char>(size);
        piece.head_size = 2;
    } else if (size <= 0xFFFF) {
        piece.head[1] = 126;
        piece.head[2] = static_cast<unsigned char>(size >> 8);
        piece.head[3] = static_cast<unsigned char>(size);
        piece.head_size = 4;
    } else {
        piece.head[1] = 127;
        for (int i = 0; i < 8; ++i)
            piece.head[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
        piece.head_size = 10;
    }
    piece.body = std::move(text);
    queue_piece(std::move(piece));
}

void PlayerStream::queue_piece(Piece piece) {
    unsent_bytes_ += piece.head_size + piece.body->size();
    pending_.push_back(std::move(piece));
}

void PlayerStream::refuse_unsendable_close_code(std::string& frame) {
    // A server's frames are unmasked and a Close's payload is short: the code is bytes 2 and 3.
    if (frame.size() < 4 || (static_cast<unsigned char>(frame[1]) & 0x7f) < 2) return;
    const unsigned code = static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]);
    if (is_sendable_close_code(code)) return;
    frame.assign("\x88\x02\x03\xea", 4);  // 1002, protocol error, without a reason
}

void PlayerStream::flush() {
    write_queued();
    if (!failed_ && waiting_cost() > max_waiting_bytes) {
        abandon();
#ifdef __GLIBC__
        // The allocator keeps what a queue this long freed (in many small
        // pieces, over the workers' arenas) unless asked to give it back.
        ::malloc_trim(0);
#endif
    }
}

void PlayerStream::write_queued() {
    if (waiting_ || failed_) return;
    std::array<iovec, max_batch_buffers> iov;
    while (!pending_.empty()) {
        std::size_t count = 0;
        std::size_t skip = front_written_;
        for (auto piece = pending_.begin(); piece != pending_.end() && count + 2 <= iov.size();
             ++piece) {
            const auto add = [&](const void* data, std::size_t size) {
                if (skip >= size) {
                    skip -= size;
                    return;
                }
                iov[count++] = {const_cast<char*>(static_cast<const char*>(data)) + skip,
                                size - skip};
                skip = 0;
            };
            add(piece->head.data(), piece->head_size);
            add(piece->body->data(), piece->body->size());
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
            auto owner = owner_.lock();
            if (!owner) return;
            waiting_ = true;
            socket().async_wait(net::socket_base::wait_write,
                                [this, owner = std::move(owner)](beast::error_code ec) {
                                    waiting_ = false;
                                    if (ec) return fail();
                                    flush();
                                });
            return;
        }
        consume(static_cast<std::size_t>(sent));
    }
    wake_waiters();
}

void PlayerStream::consume(std::size_t bytes) {
    unsent_bytes_ -= bytes;
    bytes += front_written_;
    while (!pending_.empty()) {
        const std::size_t size = pending_.front().head_size + pending_.front().body->size();
        if (bytes < size) break;
        bytes -= size;
        pending_.pop_front();
    }
    front_written_ = bytes;
}

void PlayerStream::fail() {
    // A failed write ends only the writing; the receive loop notices the loss itself.
    failed_ = true;
    pending_.clear();
    front_written_ = 0;
    unsent_bytes_ = 0;
    wake_waiters();
}

void PlayerStream::wake_waiters() {
    if (!has_waiter_) return;
    has_waiter_ = false;
    written_.cancel();
}

void PlayerStream::abandon() {
    fail();
    beast::error_code ignored;
    socket().close(ignored);
}

}  // namespace tessaly
