// permessage-deflate's framing both ways, against zlib used as a client
// would: the server's compressed frames inflate to the text, each on its own;
// the client's compressed messages are read, within the limit, and a broken
// or oversized one ends the connection with its code.
#include "connection/message_deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "connection/frame_reader.hpp"
#include "support/deflate_peer.hpp"
#include "support/frame_socket.hpp"

namespace tessaly {
namespace {

using e2e::client_frame;
namespace op = e2e::opcode;

// A sync flush ends in these bytes. They are left off the wire, so the deflater below cuts them
// and the inflating side has to put them back.
const std::string& tail = e2e::deflate_tail;

// A client's compressor, kept between calls unless `reset` (context takeover
// is what the server refuses).
class ClientDeflater {
public:
    // Negative window bits ask zlib for raw deflate without its header and checksum, as a
    // WebSocket message carries it.
    ClientDeflater() { deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
    ~ClientDeflater() { deflateEnd(&z_); }
    // The payload for `text`: a sync flush with its tail left off, or the
    // stream ended with a final block.
    std::string payload(std::string_view text, bool reset = true, int flush = Z_SYNC_FLUSH) {
        // The reset empties the window, so the payload can be inflated alone; without it, deflate
        // may refer back to an earlier call's text.
        if (reset) deflateReset(&z_);
        // The bound is for a stream finished in one call; the extra 64 bytes leave room for the
        // sync flush's marker, so a single deflate call is enough.
        std::string out(deflateBound(&z_, text.size()) + 64, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, flush);
        out.resize(out.size() - z_.avail_out);
        // Z_FINISH closes the stream with a final block and writes no marker, so only a sync flush
        // has a tail to cut.
        if (flush == Z_SYNC_FLUSH) {
            EXPECT_TRUE(out.ends_with(tail));
            out.resize(out.size() - tail.size());
        }
        return out;
    }

private:
    // Zeroed because deflateInit2 reads the allocator fields; null there selects zlib's own
    // allocator.
    z_stream z_{};
};

// Entries look much alike, so the text deflates well. to_string writes a double with six decimals:
// entry 0 is [0,"over",10.250000,64,0.000000,1.5,-0.25].
std::string snap_like(std::size_t players) {
    std::string text = R"({"t":"snap","p":[)";
    for (std::size_t i = 0; i < players; ++i) {
        if (i) text += ',';
        text += "[" + std::to_string(i) + R"(,"over",)" + std::to_string(10.25 + i) + ",64," +
                std::to_string(3.5 * i) + ",1.5,-0.25]";
    }
    return text + "]}";
}

TEST(MessageDeflate, EachFrameInflatesOnItsOwnWithTheTailPutBack) {
    const std::string text = snap_like(40);
    const std::string payload = deflate_message(text);
    EXPECT_FALSE(payload.ends_with(tail)) << "the sync flush's tail is left off";
    EXPECT_EQ(e2e::inflate_from_server(payload), text);
    // No context kept: the same text compresses to the same bytes again,
    // not to a reference back into the message before.
    EXPECT_EQ(deflate_message(text), payload);

    const std::string frame = compressed_text_frame(text);
    // Stop on an empty frame, as the lines below index into its header.
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0xC1) << "FIN, RSV1, text";
    ASSERT_EQ(static_cast<unsigned char>(frame[1]), 126) << "a 16-bit length, unmasked";
    // Most significant byte first: 0x01 0x2C reads as 256 + 44 = 300. The casts keep bytes from
    // 0x80 up from turning negative.
    const std::size_t length =
        static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]);
    // Two header bytes and two of length come first; a server's frame has no masking key, so the
    // payload starts at 4.
    EXPECT_EQ(frame.substr(4), payload);
    EXPECT_EQ(length, payload.size());
    EXPECT_LT(frame.size(), text.size() / 2);
}

TEST(MessageDeflate, ShortOrIncompressibleTextsKeepThePlainFrame) {
    // A run of one letter shrinks well, so between these two calls only the length decides. An
    // empty result tells the caller to send the plain frame.
    EXPECT_EQ(compressed_text_frame(std::string(min_compressed_size - 1, 'a')), "");
    EXPECT_NE(compressed_text_frame(std::string(min_compressed_size, 'a')), "");
    std::mt19937 random(7);
    std::string noise(4000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    EXPECT_TRUE(compressed_text_frame(noise).empty()) << "deflate would not make it shorter";
}

TEST(MessageDeflate, InflatesWhatAClientCompressedWithinTheLimit) {
    ClientDeflater client;
    const std::string text = snap_like(10);
    // Stale content shows that the call replaces what is in out instead of appending to it.
    std::string out = "left from before";
    EXPECT_EQ(inflate_message(client.payload(text), out, text.size()), InflateOutcome::done);
    EXPECT_EQ(out, text) << "exactly the limit is allowed";
    // One byte over the limit fails the whole message, and out is left empty rather than holding
    // the part that fitted.
    EXPECT_EQ(inflate_message(client.payload(text), out, text.size() - 1), InflateOutcome::too_big);
    EXPECT_EQ(out, "");
    EXPECT_EQ(inflate_message(client.payload(text, true, Z_FINISH), out, 1 << 20),
              InflateOutcome::done)
        << "a final block is allowed too";
    EXPECT_EQ(out, text);
    EXPECT_EQ(inflate_message(client.payload(""), out, 10), InflateOutcome::done);
    EXPECT_EQ(out, "");
}

TEST(MessageDeflate, ABombStopsAtTheLimitWithoutHoldingTheExcess) {
    ClientDeflater client;
    const std::size_t limit = 1 << 20;
    // Deflate reaches about 1000 to 1 at best, so 64 MiB of one letter becomes some 64 KiB, hence
    // the bound of 100 KiB below.
    const std::string bomb = client.payload(std::string(64 << 20, '{'));
    ASSERT_LT(bomb.size(), 100u << 10);
    std::string out;
    EXPECT_EQ(inflate_message(bomb, out, limit), InflateOutcome::too_big);
    // Capacity, not size: an emptied string can still hold the memory it grew to.
    EXPECT_LE(out.capacity(), limit);
}

TEST(MessageDeflate, BrokenStreamsAndBorrowedContextAreRefused) {
    ClientDeflater client;
    const std::string text = snap_like(10);
    // The payload is thrown away; the call is made to fill the compressor's window with the text.
    client.payload(text);
    // The same text again without a reset refers back into the first message.
    const std::string borrowing = client.payload(text, false);
    std::string out;
    // Each message is inflated with an empty window, so a reference to before its start has
    // nothing to copy from.
    EXPECT_EQ(inflate_message(borrowing, out, 1 << 20), InflateOutcome::broken);
    // The low three bits of the first 0xFF announce a final block of type 3, which deflate
    // reserves, so the stream is invalid from its first byte.
    EXPECT_EQ(inflate_message(std::string("\xff\xff\xff\xff", 4), out, 1 << 20),
              InflateOutcome::broken);
}

// The reader's side: RSV1 marks a compressed message only once it is agreed.
std::string compressed_frame(unsigned opcode, const std::string& payload, bool fin = true) {
    std::string frame = client_frame(opcode, payload, fin);
    // Masking covers the payload only, so the bit can be set on the finished frame: 0x81 becomes
    // 0xC1.
    frame[0] = static_cast<char>(frame[0] | 0x40);
    return frame;
}

// Feeds all bytes at once, then drains the reader until it needs more or reports an error, which
// ends the list. Kinds not named in the loop are passed over without a trace.
std::vector<std::string> read_events(const std::string& bytes, bool agreed, std::size_t limit) {
    FrameReader reader(limit);
    if (agreed) reader.accept_compressed();
    reader.feed(bytes);
    std::vector<std::string> seen;
    for (;;) {
        const FrameEvent e = reader.next();
        using Kind = FrameEvent::Kind;
        if (e.kind == Kind::need_more) return seen;
        if (e.kind == Kind::text) seen.push_back("text " + std::string(e.payload));
        if (e.kind == Kind::binary) seen.push_back("binary");
        if (e.kind == Kind::ping) seen.push_back("ping");
        if (e.kind == Kind::error) {
            seen.push_back("error " + std::to_string(e.code));
            return seen;
        }
    }
}

TEST(MessageDeflate, TheReaderInflatesCompressedMessagesOnceAgreed) {
    ClientDeflater client;
    const std::string hello = R"({"t":"chat","msg":"h\u00e9llo"})";
    const std::string packed = client.payload(hello);
    const std::string half = packed.substr(0, packed.size() / 2);
    struct Case {
        const char* why;
        std::string bytes;
        bool agreed;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    // Codes: 1002 protocol error, 1007 invalid data, 1009 too big. The binary case would inflate
    // to 5000 bytes against a limit of 100, so getting no 1009 shows that it was not inflated. In
    // "\xc3(" the first byte opens a two-byte character that "(" cannot continue.
    const Case cases[] = {
        {"a compressed text", compressed_frame(op::text, packed), true, 1000, {"text " + hello}},
        {"plain and compressed mixed",
         client_frame(op::text, "plain") + compressed_frame(op::text, packed),
         true,
         1000,
         {"text plain", "text " + hello}},
        {"in fragments, RSV1 on the first only, a ping between",
         compressed_frame(op::text, half, false) + client_frame(op::ping, "") +
             client_frame(op::continuation, packed.substr(half.size())),
         true,
         1000,
         {"ping", "text " + hello}},
        {"a compressed binary message is let go unread",
         compressed_frame(op::binary, client.payload(std::string(5000, 'x'))),
         true,
         100,
         {"binary"}},
        {"RSV1 when nothing was agreed",
         compressed_frame(op::text, packed),
         false,
         1000,
         {"error 1002"}},
        {"RSV1 on a continuation",
         client_frame(op::text, "a", false) + compressed_frame(op::continuation, "b"),
         true,
         1000,
         {"error 1002"}},
        {"RSV1 on a ping", compressed_frame(op::ping, ""), true, 1000, {"error 1002"}},
        {"inflating past the limit",
         compressed_frame(op::text, client.payload(std::string(2000, 'a'))),
         true,
         1000,
         {"error 1009"}},
        {"inflating to the limit exactly",
         compressed_frame(op::text, client.payload(std::string(1000, 'a'))),
         true,
         1000,
         {"text " + std::string(1000, 'a')}},
        {"not deflate", compressed_frame(op::text, "\xff\xff\xff"), true, 1000, {"error 1007"}},
        {"inflating to bytes that are not UTF-8",
         compressed_frame(op::text, client.payload("\xc3(")),
         true,
         1000,
         {"error 1007"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_events(c.bytes, c.agreed, c.limit), c.expected) << c.why;
    }
}

}  // namespace
}  // namespace tessaly
