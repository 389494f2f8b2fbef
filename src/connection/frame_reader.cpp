/*
 * Turns the bytes of a client's WebSocket connection into events: text, binary, ping, pong, close
 * or error. Input enters one buffer through space() and commit(), or through feed(), and next()
 * then reads heads and payloads in turn until it has an event or runs out of bytes. Text payloads
 * are unmasked and gathered across fragments, and inflated at the end if compressed. A returned
 * text is a view that holds only until the next call of next() or cut(). After a close or an
 * error, next() repeats that event.
 */
#include "connection/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "connection/memory_return.hpp"
#include "connection/message_deflate.hpp"

namespace tessaly {

namespace {

// One read from the socket. Frame heads and control frames are far shorter;
// a data frame's payload moves on into the message as it arrives.
constexpr std::size_t read_chunk = 2048;
// A message longer than this does not keep its buffer for the rest of the connection.
constexpr std::size_t kept_message_capacity = 64 * 1024;

using Kind = FrameEvent::Kind;

}  // namespace

FrameReader::FrameReader(std::size_t max_message) : max_message_(max_message) {}

// Returns room for at least read_chunk bytes. Unread bytes move to the front when the tail is too
// short, or when a buffer grown past two chunks holds less than one, which lets it shrink again.
// With 3000 bytes unread the buffer is resized to 5048.
std::span<char> FrameReader::space() {
    const std::size_t unread = end_ - begin_;
    if (in_.size() - end_ < read_chunk || (in_.size() > 2 * read_chunk && unread < read_chunk)) {
        if (unread > 0) std::memmove(in_.data(), in_.data() + begin_, unread);
        begin_ = 0;
        end_ = unread;
        in_.resize(std::max(read_chunk, unread + read_chunk));
        if (in_.capacity() > 2 * in_.size()) in_.shrink_to_fit();
    }
    return {in_.data() + end_, in_.size() - end_};
}

void FrameReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto room = space();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes.remove_prefix(n);
    }
}

// Storing the event makes the failure final, since next() looks at end_event_ before it reads
// anything.
FrameEvent FrameReader::fail(std::uint16_t code) {
    end_event_ = FrameEvent{Kind::error, {}, code};
    return *end_event_;
}

// Ends reading from outside and frees both message buffers at once; an end already recorded
// stands. Swapping with an empty object gives the memory back, where clear() would keep it.
void FrameReader::cut(std::uint16_t code) {
    if (end_event_) return;
    note_freed_block(message_.capacity());
    note_freed_block(inflated_.capacity());
    std::vector<char>().swap(message_);
    std::string().swap(inflated_);
    message_returned_ = false;
    fail(code);
}

void FrameReader::let_go() {
    // next() is also called while a message is still incomplete; without this check the fragments
    // gathered so far would be lost.
    if (!message_returned_) return;
    message_returned_ = false;
    message_.clear();
    if (message_.capacity() > kept_message_capacity) {
        note_freed_block(message_.capacity());
        std::vector<char>().swap(message_);
    }
    inflated_.clear();
    if (inflated_.capacity() > kept_message_capacity) {
        note_freed_block(inflated_.capacity());
        std::string().swap(inflated_);
    }
}

FrameEvent FrameReader::next() {
    if (end_event_) return *end_event_;
    let_go();
    for (;;) {
        std::optional<FrameEvent> event = in_payload_ ? read_payload() : read_head();
        if (event) return *event;
    }
}

std::optional<FrameEvent> FrameReader::read_head() {
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data() + begin_);
    const std::size_t available = end_ - begin_;
    // Nothing is consumed until the head is whole, so a later call starts again from its first
    // byte.
    if (available < 2) return FrameEvent{};
    const unsigned length7 = b[1] & 0x7F;
    const bool masked = (b[1] & 0x80) != 0;
    // A masked frame with a 16-bit length has a head of 2 + 2 + 4 = 8 bytes.
    const std::size_t head_size = 2 +
                                  (length7 == 126   ? 2
                                   : length7 == 127 ? 8
                                                    : 0) +
                                  (masked ? 4 : 0);
    if (available < head_size) return FrameEvent{};

    const bool fin = (b[0] & 0x80) != 0;
    // RSV1 marks a compressed message's first frame; RSV2 and RSV3 mean nothing.
    const bool compressed = (b[0] & 0x40) != 0;
    const bool reserved_bits = (b[0] & 0x30) != 0;
    const auto opcode = static_cast<Opcode>(b[0] & 0x0F);
    // Control frames may come between the fragments of a message, so they leave
    // expect_continuation_ alone. A new text or binary frame may not.
    switch (opcode) {
        case Opcode::text:
        case Opcode::binary:
            if (expect_continuation_) return fail(close_code::protocol_error);
            break;
        case Opcode::continuation:
            if (!expect_continuation_) return fail(close_code::protocol_error);
            break;
        case Opcode::close:
        case Opcode::ping:
        case Opcode::pong:
            if (!fin || length7 > max_control_payload) return fail(close_code::protocol_error);
            break;
        default:
            return fail(close_code::protocol_error);  // a reserved opcode
    }
    if (reserved_bits || !masked) return fail(close_code::protocol_error);
    if (compressed &&
        (!compressed_accepted_ || (opcode != Opcode::text && opcode != Opcode::binary)))
        return fail(close_code::protocol_error);

    std::uint64_t length = length7;
    if (length7 == 126) {
        length = std::uint64_t{b[2]} << 8 | b[3];
        if (length < 126) return fail(close_code::protocol_error);  // not the shortest form
    } else if (length7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | b[2 + i];
        // 65535 still fits the 16-bit form, so the 64-bit form starts at 65536.
        if (length < 0x10000) return fail(close_code::protocol_error);
    }
    const bool control = static_cast<unsigned>(opcode) >= 0x8;
    // A control frame is looked at only once it is here whole.
    if (control && available < head_size + length) return FrameEvent{};
    // Unmasked frames were refused above, so the last four bytes of the head are the key.
    std::copy_n(b + head_size - 4, 4, key_.begin());
    key_at_ = 0;
    begin_ += head_size;
    if (control) return control_frame(opcode, static_cast<std::size_t>(length));

    if (opcode != Opcode::continuation) {
        message_is_text_ = opcode == Opcode::text;
        message_compressed_ = compressed;
        message_size_ = 0;
        utf8_.reset();
    }
    // A length with its top bit set is far past the limit too.
    if (length > max_message_ - message_size_) return fail(close_code::too_big);
    // The sum never passes max_message_, so the subtraction in the check cannot wrap. With a limit
    // of 1000 and 600 announced, a frame of 500 is refused before its payload is read.
    message_size_ += length;
    expect_continuation_ = !fin;
    fin_ = fin;
    payload_left_ = length;
    // Set for an empty frame too; read_payload() then takes zero bytes and finishes it.
    in_payload_ = true;
    return std::nullopt;
}

FrameEvent FrameReader::control_frame(Opcode opcode, std::size_t length) {
    // The payload is copied out because space() may move or reallocate the input buffer while the
    // event's view is still in use. The next control frame overwrites it.
    char* payload = control_.data();
    std::copy_n(in_.data() + begin_, length, payload);
    begin_ += length;
    unmask(payload, length);
    if (opcode == Opcode::ping) return {Kind::ping, {payload, length}};
    if (opcode == Opcode::pong) return {Kind::pong, {payload, length}};
    // A Close: no body, or a status code and a UTF-8 reason.
    if (length == 0) {
        end_event_ = FrameEvent{Kind::close, {}, close_code::no_status};
        return *end_event_;
    }
    if (length == 1) return fail(close_code::protocol_error);
    // The code is sent high byte first: 0x03 0xE8 is 1000.
    const unsigned code =
        static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    if (!is_sendable_close_code(code)) return fail(close_code::protocol_error);
    const std::string_view reason(payload + 2, length - 2);
    if (!is_valid_utf8(reason)) return fail(close_code::invalid_payload);
    end_event_ = FrameEvent{Kind::close, reason, static_cast<std::uint16_t>(code)};
    return *end_event_;
}

std::optional<FrameEvent> FrameReader::read_payload() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, end_ - begin_));
    char* data = in_.data() + begin_;
    // Unmasking works in place and must happen once per byte, which moving begin_ past them
    // ensures.
    unmask(data, n);
    begin_ += n;
    payload_left_ -= n;
    if (message_is_text_) {
        // A compressed message is checked once it is inflated.
        if (!message_compressed_ && !utf8_.write({data, n}))
            return fail(close_code::invalid_payload);
        // Doubling, but never past what the frames so far announced: a
        // message sent in one frame gets a buffer of its size.
        if (message_.size() + n > message_.capacity()) {
            // A 5000-byte frame arriving as 2000, 2000 and 1000 bytes asks for 2000, then 4000,
            // then 5000 rather than 8000.
            message_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                std::max(2 * message_.capacity(), message_.size() + n), message_size_)));
        }
        message_.insert(message_.end(), data, data + n);
    }
    // All the bytes at hand were taken, so the rest of this frame needs more input.
    if (payload_left_ > 0) return FrameEvent{};
    in_payload_ = false;
    if (!fin_) return std::nullopt;  // the next fragment's head
    message_returned_ = true;
    if (!message_is_text_) return FrameEvent{Kind::binary, {}};  // never inflated: not read
    if (message_compressed_) return inflated_text();
    // The checks on each piece let a character be split between reads or fragments; this one
    // refuses a message that ends inside a character.
    if (!utf8_.complete()) return fail(close_code::invalid_payload);
    return FrameEvent{Kind::text, {message_.data(), message_.size()}};
}

FrameEvent FrameReader::inflated_text() {
    // The limit is given again because the check on the heads counted only compressed bytes.
    const InflateOutcome outcome =
        inflate_message({message_.data(), message_.size()}, inflated_, max_message_);
    message_.clear();  // a large one is not held beside its text
    if (message_.capacity() > kept_message_capacity) {
        note_freed_block(message_.capacity());
        std::vector<char>().swap(message_);
    }
    if (outcome == InflateOutcome::too_big) return fail(close_code::too_big);
    if (outcome == InflateOutcome::broken || !is_valid_utf8(inflated_))
        return fail(close_code::invalid_payload);
    return FrameEvent{Kind::text, inflated_};
}

void FrameReader::unmask(char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(data[i] ^ key_[(key_at_ + i) & 3]);
    // Keeps the place in the key between pieces: after 6 bytes it is 2, so the seventh byte uses
    // key_[2].
    key_at_ = (key_at_ + size) & 3;
}

}  // namespace tessaly
