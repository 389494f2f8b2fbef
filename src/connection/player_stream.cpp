#include "connection/player_stream.hpp"

#include <boost/asio/write.hpp>

namespace tessaly {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Buffers per gathered write: the runtime hands the system at most this many
// at a time, so a larger batch would only be split again.
constexpr std::size_t max_batch_buffers = 64;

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
    write_batch();
}

void PlayerStream::abandon() {
    failed_ = true;
    // The pieces in flight must live until their write completes.
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(in_flight_), pending_.end());
    unsent_bytes_ = 0;
    beast::error_code ignored;
    socket().close(ignored);
    if (!writing_) written_.cancel();
}

void PlayerStream::write_batch() {
    if (writing_ || failed_ || pending_.empty()) return;
    auto owner = owner_.lock();
    if (!owner) return;
    batch_.clear();
    std::size_t bytes = 0;
    in_flight_ = 0;
    for (const Piece& piece : pending_) {
        if (batch_.size() + 2 > max_batch_buffers) break;
        if (piece.head_size) batch_.emplace_back(piece.head.data(), piece.head_size);
        batch_.emplace_back(piece.body->data(), piece.body->size());
        bytes += piece.head_size + piece.body->size();
        ++in_flight_;
    }
    unsent_bytes_ -= bytes;
    writing_ = true;
    net::async_write(static_cast<beast::tcp_stream&>(*this), batch_,
                     [this, owner = std::move(owner)](beast::error_code ec, std::size_t n) {
                         on_written(ec, n);
                     });
}

void PlayerStream::on_written(beast::error_code ec, std::size_t) {
    writing_ = false;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(in_flight_));
    in_flight_ = 0;
    if (ec) {
        // A failed write ends only the writing; the receive loop notices the loss itself.
        failed_ = true;
        pending_.clear();
        unsent_bytes_ = 0;
    }
    if (pending_.empty()) {
        written_.cancel();
        return;
    }
    write_batch();
}

}  // namespace tessaly
