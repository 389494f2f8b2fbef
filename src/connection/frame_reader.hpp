// Reads a client's WebSocket frames from the bytes of its socket, without
// doing any I/O itself: it is handed bytes and answers with what they mean,
// one event at a time. It checks everything RFC 6455 asks of a server's
// receiving side when no extension is agreed: masking, the reserved bits,
// the opcodes, control frames (short, unfragmented, allowed between the
// fragments of a message), the order of fragments, UTF-8 in text messages
// and Close reasons, the status code of a Close, and the size of a message.
// Its memory is bounded by the largest message and one read; the largest
// message may change between messages (a join's worth before the join).
// Once permessage-deflate is agreed, a message whose first frame has RSV1
// set is inflated when it is whole, and the size limit applies to what it
// inflates to as well (a compressed one is held twice for a moment: as it
// came and inflated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/websocket_frame.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

struct FrameEvent {
    enum class Kind {
        need_more,  // every byte so far is used: read more
        text,       // a whole text message, valid UTF-8
        binary,     // a whole binary message (its bytes are not kept)
        ping,
        pong,
        close,  // the client's Close
        error,  // the client broke the protocol
    };
    Kind kind = Kind::need_more;
    // text: the message; ping, pong: the payload; close: the reason. Valid
    // until the reader is called again.
    std::string_view payload;
    // close: the code the client sent, close_code::no_status when none;
    // error: the code to close the connection with.
    std::uint16_t code = 0;
};

class FrameReader {
public:
    explicit FrameReader(std::size_t max_message = max_message_size);

    // The largest message from the next one on; a message past it fails with
    // close_code::too_big as soon as a frame's head announces it.
    void limit_messages(std::size_t max_message) { max_message_ = max_message; }

    // Room for the next read from the socket, of at least a few KiB; commit(n)
    // takes the first n bytes of it.
    std::span<char> space();
    void commit(std::size_t n) { end_ += n; }
    // Takes bytes read elsewhere (those the HTTP phase read past the handshake).
    void feed(std::string_view bytes);
    // permessage-deflate was agreed: compressed messages are taken from now on.
    void accept_compressed() { compressed_accepted_ = true; }

    // What the bytes so far hold next. After a close or an error nothing more
    // is read: that event is returned again on every later call.
    FrameEvent next();
    // Lets go of the text the last next() returned, which is no longer
    // looked at: a large one is not held while its message waits for the game.
    void let_go();

    // What a text message begun and not yet whole holds (its buffer, room
    // for its growth included): the reader's memory beyond one read.
    std::size_t partial_size() const {
        return message_returned_ || message_.empty() ? 0 : message_.capacity();
    }
    // Lets go of the message begun and ends reading with an error of `code`,
    // as if the client had broken the protocol; next() returns it from now on.
    void cut(std::uint16_t code);

private:
    FrameEvent fail(std::uint16_t code);
    // Each gives nothing when the next frame's head (or payload) is to be read.
    std::optional<FrameEvent> read_head();
    std::optional<FrameEvent> read_payload();
    FrameEvent control_frame(Opcode opcode, std::size_t length);
    // The text of a compressed message that has come whole.
    FrameEvent inflated_text();
    void unmask(char* data, std::size_t size);

    std::size_t max_message_;
    std::vector<char> in_;  // unread bytes are [begin_, end_)
    std::size_t begin_ = 0;
    std::size_t end_ = 0;

    // The data frame whose payload is being read.
    bool in_payload_ = false;
    bool fin_ = false;
    std::uint64_t payload_left_ = 0;
    std::array<unsigned char, 4> key_{};
    std::size_t key_at_ = 0;

    // The data message those frames make up.
    bool expect_continuation_ = false;
    bool message_is_text_ = false;
    bool compressed_accepted_ = false;
    bool message_compressed_ = false;
    bool message_returned_ = false;  // message_ was handed out by the last call
    std::uint64_t message_size_ = 0;
    std::vector<char> message_;  // a text message's bytes so far
    std::string inflated_;       // a compressed one's text
    Utf8Checker utf8_;

    std::array<char, max_control_payload> control_{};
    std::optional<FrameEvent> end_event_;
};

}  // namespace tessaly
