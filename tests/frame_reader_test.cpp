// The client's frames as the server reads them: each broken or unusual frame
// has one outcome, whole or in any pieces the socket delivers it.
#include "connection/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_socket.hpp"

namespace tessaly {
namespace {

using namespace e2e::opcode;
using e2e::client_close;
using e2e::client_frame;
using e2e::client_frame_head;

// A small limit, so that a message past it is cheap to write.
constexpr std::size_t limit = 1000;

// Turns an event into one line of text, so that a case can list its outcome as plain strings. A
// binary message shows only its kind. A close without a reason ends in a space, as in "close 1005
// ", and the expected texts must keep it.
std::string describe(const FrameEvent& e) {
    using Kind = FrameEvent::Kind;
    switch (e.kind) {
        case Kind::need_more:
            return "need more";
        case Kind::text:
            return "text " + std::string(e.payload);
        case Kind::binary:
            return "binary";
        case Kind::ping:
            return "ping " + std::string(e.payload);
        case Kind::pong:
            return "pong " + std::string(e.payload);
        case Kind::close:
            return "close " + std::to_string(e.code) + " " + std::string(e.payload);
        case Kind::error:
            return "error " + std::to_string(e.code);
    }
    // Reached only for a kind outside the switch. With no default there, a compiler can warn when
    // a new kind is not handled.
    return "?";
}

// Every event the bytes give, handed over `piece` bytes at a time.
std::vector<std::string> events(const std::string& bytes, std::size_t piece) {
    FrameReader reader(limit);
    std::vector<std::string> seen;
    // `piece` must not be 0, or this loop would never advance. The last piece may be shorter, as
    // substr stops at the end.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(std::string_view(bytes).substr(at, piece));
        // One piece can complete several frames, so the reader is drained before more is fed. The
        // payload is copied into a string at once, before the reader is used again.
        for (;;) {
            const FrameEvent e = reader.next();
            if (e.kind == FrameEvent::Kind::need_more) break;
            seen.push_back(describe(e));
            if (e.kind == FrameEvent::Kind::close || e.kind == FrameEvent::Kind::error) {
                // After a close or an error the reader must keep giving the same event, whatever
                // bytes remain. The caller relies on this to stop at one outcome.
                EXPECT_EQ(describe(reader.next()), seen.back()) << "an end stays the end";
                return seen;
            }
        }
    }
    return seen;
}

// A frame with a key of zeros, so its payload stands as written: `first` is
// the first byte (FIN, reserved bits, opcode), `length` the second byte's
// length field and `extended` what follows it.
std::string raw_frame(unsigned char first, unsigned char length, std::string extended,
                      std::string payload) {
    // 0x80 is the mask bit, so a length of 1 is written as 0x81. The length is taken as given and
    // not from the payload, which lets a case write "hello" with the marker 126 and a 16-bit 5
    // after it.
    return std::string{static_cast<char>(first), static_cast<char>(0x80 | length)} + extended +
           std::string(4, '\0') + payload;
}

// `expected` lists each event up to the end of the bytes or up to the close or error that ends
// reading, in order.
struct Case {
    const char* why;
    std::string bytes;
    std::vector<std::string> expected;
};

// Three groups: messages that are read, frames that are refused, and closes. Broken framing gives
// 1002, text that is not UTF-8 gives 1007, and a message past the limit gives 1009.
std::vector<Case> cases() {
    const std::string ping_p1 = client_frame(ping, "p1");
    // A ping between fragments is reported before the text, which is whole only with its last
    // fragment. UTF-8 is judged over the whole message, so a character may be split between
    // fragments but not left open at the end. Strings with zero bytes are given a length, since a
    // literal alone would stop at the first one. The close code is the first two bytes, high byte
    // first: 0x0fa0 is 4000. That literal is split before "bye" because the b would otherwise be
    // read as another hex digit.
    return {
        {"a text", client_frame(text, "hello"), {"text hello"}},
        {"an empty text", client_frame(text, ""), {"text "}},
        {"texts back to back",
         client_frame(text, "a") + client_frame(text, "b"),
         {"text a", "text b"}},
        {"a binary message", client_frame(binary, std::string("\0\xff", 2)), {"binary"}},
        {"ping and pong", ping_p1 + client_frame(pong, "q"), {"ping p1", "pong q"}},
        {"fragments with a ping between them",
         client_frame(text, "in ", false) + ping_p1 + client_frame(continuation, "", false) +
             client_frame(continuation, "pieces"),
         {"ping p1", "text in pieces"}},
        {"a character split between fragments",
         client_frame(text, "\xE2\x80", false) + client_frame(continuation, "\x93"),
         {"text \xE2\x80\x93"}},
        {"a message exactly at the limit",
         client_frame(text, std::string(limit, 'x')),
         {"text " + std::string(limit, 'x')}},
        {"a message whose fragments reach the limit",
         client_frame(text, std::string(limit - 1, 'x'), false) + client_frame(continuation, "y"),
         {"text " + std::string(limit - 1, 'x') + "y"}},
        {"a 126-byte text",
         client_frame(text, std::string(126, 'm')),
         {"text " + std::string(126, 'm')}},

        {"invalid UTF-8", client_frame(text, "\xC3\x28"), {"error 1007"}},
        {"a surrogate", client_frame(text, "\xED\xA0\x80"), {"error 1007"}},
        {"a character left open at the message's end",
         client_frame(text, "ok\xE2\x80"),
         {"error 1007"}},
        {"invalid UTF-8 across fragments",
         client_frame(text, "\xE2", false) + client_frame(continuation, "(x"),
         {"error 1007"}},
        {"an unmasked frame", client_frame(text, "bare", true, false), {"error 1002"}},
        {"a reserved bit", raw_frame(0x81 | 0x40, 1, "", "x"), {"error 1002"}},
        {"a reserved opcode", raw_frame(0x83, 1, "", "x"), {"error 1002"}},
        {"a reserved control opcode", raw_frame(0x8B, 0, "", ""), {"error 1002"}},
        {"a fragmented ping", client_frame(ping, "p", false), {"error 1002"}},
        {"a ping of 126 bytes", client_frame(ping, std::string(126, 'p')), {"error 1002"}},
        {"a continuation without a start", client_frame(continuation, "x"), {"error 1002"}},
        {"a new message inside a fragmented one",
         client_frame(text, "a", false) + client_frame(text, "b"),
         {"error 1002"}},
        {"a 16-bit length that fits in 7 bits",
         raw_frame(0x81, 126, std::string("\0\x05", 2), "hello"),
         {"error 1002"}},
        {"a 64-bit length that fits in 16 bits",
         raw_frame(0x81, 127, std::string("\0\0\0\0\0\0\0\x05", 8), "hello"),
         {"error 1002"}},
        {"a message one byte above the limit",
         client_frame(text, std::string(limit + 1, 'x')),
         {"error 1009"}},
        {"fragments past the limit together",
         client_frame(binary, std::string(limit, 'x'), false) + client_frame(continuation, "y"),
         {"error 1009"}},
        {"a frame announcing 2^63 bytes", client_frame_head(text, 1ull << 63), {"error 1009"}},
        {"a frame announcing 2^64 - 1 bytes", client_frame_head(binary, ~0ull), {"error 1009"}},

        {"a Close without a body", client_frame(close, ""), {"close 1005 "}},
        {"a Close with a code", client_close(1000), {"close 1000 "}},
        {"a Close with a reason",
         client_frame(close,
                      "\x0f\xa0"
                      "bye"),
         {"close 4000 bye"}},
        {"a Close in the middle of a fragmented message",
         client_frame(text, "a", false) + client_close(1001),
         {"close 1001 "}},
        {"nothing is read after a Close",
         client_close(1000) + client_frame(text, "late"),
         {"close 1000 "}},
        {"a Close of one byte", client_frame(close, "\x03"), {"error 1002"}},
        {"a Close with a code no one may send", client_close(1005), {"error 1002"}},
        {"a Close with a code past the registry", client_close(5000), {"error 1002"}},
        {"a Close whose reason is not UTF-8", client_frame(close, "\x03\xe8\xff"), {"error 1007"}},
        {"a Close of 126 bytes", client_frame(close, std::string(126, 'c')), {"error 1002"}},
    };
}

TEST(FrameReader, EachFrameHasOneOutcomeInWholeOrInPieces) {
    for (const auto& c : cases()) {
        // The whole input, single bytes, threes that cut through frame heads, and 700, which cuts
        // the long messages inside their payload. The outcome must not depend on where the cuts
        // fall.
        for (std::size_t piece :
             {c.bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{700}}) {
            EXPECT_EQ(events(c.bytes, std::max<std::size_t>(piece, 1)), c.expected)
                << c.why << ", in pieces of " << piece;
        }
    }
}

TEST(FrameReader, ReadsUpToTheDefaultLimitOfAMessage) {
    FrameReader reader;
    // Only the head is fed. At the limit the reader waits for the payload; one byte more is
    // refused from the announced length alone, before any payload arrives.
    reader.feed(client_frame_head(text, max_message_size));
    EXPECT_EQ(reader.next().kind, FrameEvent::Kind::need_more);
    FrameReader over;
    over.feed(client_frame_head(text, max_message_size + 1));
    EXPECT_EQ(describe(over.next()), "error 1009");
}

// A long message is read through a buffer of a few KiB: the bytes of the
// frame go into the message as they arrive, whatever the reads' sizes.
TEST(FrameReader, ALongMessageIsReadThroughSmallReads) {
    FrameReader reader;
    const std::string body(300'000, 'z');
    const std::string frame = client_frame(text, body);
    std::size_t at = 0;
    FrameEvent e;
    while (at < frame.size()) {
        // The room is asked for anew in each round, filled with at most what is left of the frame,
        // and then committed, the way a socket read would use it.
        auto room = reader.space();
        EXPECT_LT(room.size(), 16u * 1024) << "the read buffer grew with the message";
        const std::size_t n = std::min(room.size(), frame.size() - at);
        std::copy_n(frame.data() + at, n, room.data());
        reader.commit(n);
        at += n;
        e = reader.next();
        // Only the last byte completes the message, so each earlier round must ask for more.
        if (at < frame.size()) {
            ASSERT_EQ(e.kind, FrameEvent::Kind::need_more);
        }
    }
    // The event of the last round is checked after the loop, with no further call on the reader in
    // between, so its payload can still be read.
    ASSERT_EQ(e.kind, FrameEvent::Kind::text);
    EXPECT_EQ(e.payload, body);
}

// The limit applies from the next message on: a join's worth first, then more.
TEST(FrameReader, TheLimitChangesBetweenMessages) {
    FrameReader reader(10);
    reader.feed(client_frame(text, std::string(10, 'a')));
    EXPECT_EQ(describe(reader.next()), "text " + std::string(10, 'a'));
    reader.limit_messages(20);
    // Both frames arrive in one feed after the change. Twenty bytes are exactly the new limit and
    // pass, though the old limit of 10 would have refused them; 21 are refused.
    reader.feed(client_frame(text, std::string(20, 'b')) +
                client_frame(text, std::string(21, 'c')));
    EXPECT_EQ(describe(reader.next()), "text " + std::string(20, 'b'));
    EXPECT_EQ(describe(reader.next()), "error 1009");
}

// What a message begun holds: never more than its frames announced, nothing
// once it is whole; a cut lets go of it and ends reading.
TEST(FrameReader, AMessageBegunHoldsItsSizeUntilWholeOrCut) {
    FrameReader reader;
    const std::string body(100'000, 'z');
    const std::string frame = client_frame(text, body);
    // The first 60,000 bytes include the frame's head of 14 bytes, so 59,986 of the payload have
    // arrived. The lower bound of 50,000 leaves room for bytes not yet moved into the message.
    reader.feed(std::string_view(frame).substr(0, 60'000));
    EXPECT_EQ(reader.next().kind, FrameEvent::Kind::need_more);
    EXPECT_GE(reader.partial_size(), 50'000u);
    EXPECT_LE(reader.partial_size(), body.size()) << "the buffer grew past the frame";
    reader.feed(std::string_view(frame).substr(60'000));
    EXPECT_EQ(reader.next().kind, FrameEvent::Kind::text);
    // Handing over a whole message brings the count back to zero, so a finished message is not
    // counted as partial.
    EXPECT_EQ(reader.partial_size(), 0u);

    // This frame is complete but not the message's last, so the reader gives no event and goes on
    // holding all 100,000 bytes.
    reader.feed(client_frame(text, body, false));
    EXPECT_EQ(reader.next().kind, FrameEvent::Kind::need_more);
    EXPECT_GE(reader.partial_size(), body.size());
    // The cut drops what is held and sets the code that ends reading. The final fragment fed next
    // would otherwise have completed the message; now it gives only the error.
    reader.cut(1009);
    EXPECT_EQ(reader.partial_size(), 0u);
    reader.feed(client_frame(continuation, "end"));
    EXPECT_EQ(describe(reader.next()), "error 1009");
}

}  // namespace
}  // namespace tessaly
