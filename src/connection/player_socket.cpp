#include "connection/player_socket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <string>

#include "connection/memory_return.hpp"
#include "connection/message_deflate.hpp"
#include "connection/nonblocking_write.hpp"
#include "protocol/metrics.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using Kind = FrameEvent::Kind;

namespace {

// Buffers per gathered write: the most the system takes in one call, two per
// text (its head and its payload).
constexpr std::size_t max_batch_buffers = IOV_MAX;

}  // namespace

PlayerSocket::PlayerSocket(net::ip::tcp::socket socket, std::chrono::steady_clock::duration linger)
    : socket_(std::move(socket)),
      linger_(linger),
      timer_(socket_.get_executor()),
      answer_timer_(socket_.get_executor()) {}

PlayerSocket::~PlayerSocket() {
    if (budget_ && budget_id_ != 0) budget_->remove(budget_id_);
}

void PlayerSocket::start(std::weak_ptr<Reader> reader, std::string_view early_bytes) {
    reader_ = std::move(reader);
    if (budget_) {
        // From any thread; the reader owns this socket, so keeping it keeps `this`.
        budget_id_ = budget_->add([this, weak = reader_, executor = socket_.get_executor()] {
            if (auto keep = weak.lock())
                net::post(executor, [this, keep = std::move(keep)] { cut_message(); });
        });
    }
    flush();  // what was queued before (the handshake's answer)
    frames_.feed(early_bytes);
    read_next();
}

void PlayerSocket::read_next() {
    auto reader = reader_.lock();
    if (!reader || reading_over_) return;
    if (delivering_) {
        // Asked from inside on_text: the next message waits for a turn of the
        // loop, as the next read from the socket would.
        net::post(socket_.get_executor(), [this, reader = std::move(reader)] { read_next(); });
        return;
    }
    for (;;) {
        if (!socket_.is_open()) return end_reading(*reader, std::nullopt);  // abandoned
        const FrameEvent event = frames_.next();
        switch (event.kind) {
            case Kind::need_more:
                report_partial();
                return read_more(std::move(reader));
            case Kind::text:
                report_partial();
                if (closed_) break;  // our Close is out: only the client's answer counts
                delivering_ = true;
                reader->on_text(event.payload);  // read, and copied if kept, before it returns
                delivering_ = false;
                frames_.let_go();
                return;
            case Kind::binary:
            case Kind::pong:
                break;
            case Kind::ping:
                send_control(Opcode::pong, event.payload);
                flush();
                break;
            case Kind::close:
                return end_reading(
                    *reader, event.code == close_code::no_status ? close_code::normal : event.code);
            case Kind::error:
                return end_reading(*reader, event.code);
        }
    }
}

void PlayerSocket::read_more(std::shared_ptr<Reader> reader) {
    const auto room = frames_.space();
    socket_.async_read_some(net::buffer(room.data(), room.size()),
                            [this, reader = std::move(reader)](error_code ec, std::size_t n) {
                                if (ec == net::error::timed_out) note_dead_peer();
                                // Cut meanwhile: the reader's error closes with 1009.
                                if (ec && !cut_) return end_reading(*reader, std::nullopt);
                                if (!ec) frames_.commit(n);
                                read_next();
                            });
}

void PlayerSocket::report_partial() {
    if (!budget_) return;
    const std::size_t held = frames_.partial_size();
    if (held == reported_partial_) return;
    reported_partial_ = held;
    budget_->hold(budget_id_, held);
}

void PlayerSocket::cut_message() {
    // The message may have been finished (and let go) since the budget chose it.
    if (reading_over_ || cut_ || frames_.partial_size() == 0) return;
    frames_.cut(close_code::too_big);
    report_partial();
    // A message begun means a read is in flight: it ends, and reading with it.
    cut_ = true;
    error_code ignored;
    socket_.cancel(ignored);
}

void PlayerSocket::end_reading(Reader& reader, std::optional<std::uint16_t> close_with) {
    reading_over_ = true;
    report_partial();
    answer_timer_.cancel();
    if (close_with) {
        const std::string code{static_cast<char>(*close_with >> 8), static_cast<char>(*close_with)};
        send_control(Opcode::close, code);
        closed_ = true;  // nothing follows our Close on the wire
        flush();
    }
    reader.on_end();
}

void PlayerSocket::send_control(Opcode opcode, std::string_view payload) {
    if (failed_ || closed_) return;
    queue_piece(
        Piece{frame_head(opcode, payload.size()), std::make_shared<const std::string>(payload)});
}

void PlayerSocket::send_close(std::uint16_t code, std::string_view reason,
                              std::chrono::steady_clock::duration answer_wait) {
    if (failed_ || closed_) return;
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code)};
    // A reason cut inside a character, or not UTF-8 at all, would make the
    // client fail the connection instead of showing it.
    payload += reason.substr(0, valid_utf8_prefix(reason.substr(0, max_close_reason)));
    send_control(Opcode::close, payload);
    closed_ = true;
    flush();
    if (reading_over_) return;
    answer_timer_.expires_after(answer_wait);
    answer_timer_.async_wait([this, keep = reader_.lock()](error_code ec) {
        // Reading waits on the socket or for the game; either way it ends.
        if (!ec && !reading_over_) abandon();
    });
}

void PlayerSocket::use_compression() {
    compression_ = true;
    frames_.accept_compressed();
}

void PlayerSocket::send_bytes(SharedText bytes) {
    if (failed_ || closed_) return;
    const std::string& raw = bytes->str();
    queue_piece(Piece{{}, Bytes(std::move(bytes), &raw)});
}

void PlayerSocket::send_text(SharedText text) {
    if (failed_ || closed_) return;
    if (compression_ && text->size() >= min_compressed_size) {
        // Made once for the text, whoever of its recipients gets here first.
        const std::string& frame = text->compressed_frame(compressed_text_frame);
        if (!frame.empty()) return queue_piece(Piece{{}, Bytes(std::move(text), &frame), true});
    }
    const FrameHead head = frame_head(Opcode::text, text->size());
    const std::string& payload = text->str();
    queue_piece(Piece{head, Bytes(std::move(text), &payload), true});
}

void PlayerSocket::queue_piece(Piece piece) {
    unsent_bytes_ += piece.size();
    pending_.push_back(std::move(piece));
}

std::size_t PlayerSocket::unsent_bytes() const {
    if (pending_.empty()) return 0;
    // unsent_bytes_ includes the rest of the front piece, taken off here. With 400 of a 1000-byte
    // front written and one 50-byte piece behind it, unsent_bytes_ is 650 and the result 650 - 600
    // = 50; waiting_cost() makes that 146.
    return unsent_bytes_ - (pending_.front().size() - front_written_);
}

std::size_t PlayerSocket::waiting_cost() const {
    if (pending_.empty()) return 0;
    return unsent_bytes() + (pending_.size() - 1) * waiting_frame_overhead;
}

void PlayerSocket::flush() {
    write_queued();
    if (!failed_ && waiting_cost() > max_waiting_bytes) {
        metrics::server_metrics().ended(metrics::EndCause::slow_reader);
        const std::size_t cost = waiting_cost();
        abandon();
        note_freed(cost);  // in many small pieces, over the workers' arenas
    }
}

void PlayerSocket::write_queued() {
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
            add(piece->head.bytes.data(), piece->head.size);
            add(piece->body->data(), piece->body->size());
        }
        const WriteOutcome sent =
            write_without_waiting(socket_.native_handle(), std::span(iov.data(), count));
        if (sent.error == ETIMEDOUT) note_dead_peer();
        if (sent.error != 0) return fail();
        if (sent.full) {
            auto reader = reader_.lock();
            if (!reader) return;
            waiting_ = true;
            socket_.async_wait(net::socket_base::wait_write,
                               [this, reader = std::move(reader)](error_code ec) {
                                   waiting_ = false;
                                   // A cut cancels every wait on the socket, this one
                                   // too: writing goes on, so that its 1009 is sent.
                                   if (ec == net::error::operation_aborted && cut_) return flush();
                                   if (ec) return fail();
                                   flush();
                               });
            return;
        }
        consume(sent.taken);
    }
    wake_closer();
}

void PlayerSocket::consume(std::size_t bytes) {
    auto& counts = metrics::server_metrics();
    counts.bytes_sent.add(bytes);
    unsent_bytes_ -= bytes;
    bytes += front_written_;
    std::uint64_t texts = 0;
    while (!pending_.empty()) {
        const Piece& front = pending_.front();
        const std::size_t size = front.size();
        if (bytes < size) break;
        bytes -= size;
        if (front.text) ++texts;
        pending_.pop_front();
    }
    if (texts != 0) counts.messages_sent.add(texts);
    front_written_ = bytes;
}

void PlayerSocket::note_dead_peer() {
    // Reading and writing may both learn of it; the connection counts once.
    if (dead_peer_noted_) return;
    dead_peer_noted_ = true;
    metrics::server_metrics().ended(metrics::EndCause::dead_peer);
}

void PlayerSocket::fail() {
    // A failed write ends only the writing; reading notices the loss itself.
    failed_ = true;
    pending_.clear();
    front_written_ = 0;
    unsent_bytes_ = 0;
    wake_closer();
}

void PlayerSocket::wake_closer() {
    // timer_ also serves end_sending(): cancelling it with no closer waiting would remove the
    // limit on the wait for the client's end.
    if (!closer_waiting_) return;
    closer_waiting_ = false;
    timer_.cancel();
}

void PlayerSocket::abandon() {
    fail();
    error_code ignored;
    // Closing aborts the operations in flight; a pending read_more() then fails and leads to
    // on_end, which is not called from here.
    socket_.close(ignored);
}

void PlayerSocket::close() {
    if (closing_) return;
    closing_ = true;
    closed_ = true;
    auto keep = reader_.lock();
    if (!keep || !socket_.is_open()) return;
    if (pending_.empty()) return end_sending(std::move(keep));
    // Nothing is written from here: pieces leave through an earlier flush() or the wait it
    // started, so queued texts must be flushed before closing.
    closer_waiting_ = true;
    timer_.expires_after(linger_);
    timer_.async_wait([this, keep = std::move(keep)](error_code) mutable {
        // Cancelled once the queue is empty; still waiting, the client is not
        // reading, and a reset ends it.
        if (!pending_.empty()) abandon();
        end_sending(std::move(keep));
    });
}

void PlayerSocket::end_sending(std::shared_ptr<Reader> keep) {
    if (!socket_.is_open()) return;
    error_code ignored;
    // Only the sending side ends. Closing with input unread could send a reset, and the client
    // might lose the last texts.
    socket_.shutdown(net::socket_base::shutdown_send, ignored);
    // The linger starts anew, so the two waits of a close can together take nearly twice linger_,
    // 10 seconds by default.
    timer_.expires_after(linger_);
    timer_.async_wait([this, keep](error_code ec) {
        if (ec != net::error::operation_aborted) socket_.close(ec);
    });
    discard_input(std::move(keep));
}

// Reads without commit(), so frames_ never parses these bytes. No other read may be in flight, as
// both would fill the reader's free space. The end of the stream arrives as an error and ends the
// loop.
void PlayerSocket::discard_input(std::shared_ptr<Reader> keep) {
    const auto room = frames_.space();
    socket_.async_read_some(net::buffer(room.data(), room.size()),
                            [this, keep = std::move(keep)](error_code ec, std::size_t) mutable {
                                if (!ec) return discard_input(std::move(keep));
                                timer_.cancel();
                                socket_.close(ec);
                            });
}

}  // namespace tessaly
