// Fuzzes the inflating step of a compressed message two ways, chosen by the
// first byte.
// Any bytes, taken as a message's payload: inflate_message agrees with zlib
// inflating the same bytes without a bound (the same text when it is within
// the limit, too_big when it is not, broken when zlib fails), and never holds
// more than the limit.
// A recipe: the rest of the input is a text, compressed as the server does
// and sent as a client would, in fragments: the FrameReader gives back that
// text, or 1009 when it inflates past the limit.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/frame_reader.hpp"
#include "connection/message_deflate.hpp"
#include "connection/websocket_frame.hpp"
#include "fuzz_check.hpp"
#include "protocol/unicode.hpp"

namespace {

using namespace tessaly;
using fuzz::check;

constexpr std::size_t limit = 4096;

struct Reference {
    bool broken = false;
    std::string text;  // up to limit + 1 bytes: enough to tell past the limit
};

// zlib on its own: the payload and the tail a sync flush left off.
Reference reference_inflate(std::string_view payload) {
    z_stream z{};
    inflateInit2(&z, -15);
    const std::string in = std::string(payload) + std::string("\x00\x00\xff\xff", 4);
    Reference r;
    r.text.resize(limit + 1);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(r.text.data());
    z.avail_out = static_cast<uInt>(r.text.size());
    int result = Z_OK;
    while (result == Z_OK && z.avail_out > 0 && z.avail_in > 0) result = inflate(&z, Z_SYNC_FLUSH);
    if (result == Z_OK && z.avail_out > 0) result = inflate(&z, Z_SYNC_FLUSH);  // what is held back
    r.broken = result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR;
    r.text.resize(r.text.size() - z.avail_out);
    inflateEnd(&z);
    return r;
}

void any_bytes(std::string_view payload, std::string_view input) {
    std::string out;
    const InflateOutcome outcome = inflate_message(payload, out, limit);
    check(out.capacity() <= std::max<std::size_t>(limit, 15), "more held than the limit", input);
    const Reference r = reference_inflate(payload);
    if (r.text.size() > limit) {
        // zlib got past the limit before any fault it might meet later.
        check(outcome == InflateOutcome::too_big, "past the limit but not too_big", input);
        return;
    }
    if (r.broken) {
        check(outcome == InflateOutcome::broken, "zlib failed where the reader did not", input);
        return;
    }
    check(outcome == InflateOutcome::done, "zlib inflated what the reader refused", input);
    check(out == r.text, "the text differs from zlib's", input);
}

void append_frame(std::string& wire, Opcode opcode, std::string_view payload, bool fin,
                  bool compressed) {
    const std::array<unsigned char, 4> mask{0x12, 0x34, 0x56, 0x78};
    const FrameHead head = frame_head(opcode, payload.size(), fin, mask, compressed);
    wire.append(reinterpret_cast<const char*>(head.bytes.data()), head.size);
    for (std::size_t i = 0; i < payload.size(); ++i)
        wire.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
}

void recipe(std::string_view rest, std::string_view input) {
    if (rest.empty()) return;
    const auto cuts = static_cast<unsigned char>(rest[0]);
    // Repeated so that a short input can still inflate past the limit.
    std::string text;
    for (unsigned i = 0; i <= (cuts >> 4); ++i) text += rest.substr(1);
    const std::string payload = deflate_message(text);

    std::string wire;
    const std::size_t fragments = 1 + (cuts & 3);
    std::size_t at = 0;
    for (std::size_t f = 0; f < fragments; ++f) {
        const bool last = f + 1 == fragments;
        const std::size_t n = last ? payload.size() - at : (payload.size() - at) / 2;
        append_frame(wire, f == 0 ? Opcode::text : Opcode::continuation,
                     std::string_view(payload).substr(at, n), last, f == 0);
        at += n;
    }
    FrameReader reader(limit);
    reader.accept_compressed();
    const std::size_t piece = 1 + (cuts >> 2 & 3) * 97;
    for (std::size_t i = 0; i < wire.size(); i += piece) {
        reader.feed(std::string_view(wire).substr(i, piece));
        const FrameEvent e = reader.next();
        if (e.kind == FrameEvent::Kind::need_more) continue;
        // What came on the wire counts against the limit too.
        if (text.size() > limit || payload.size() > limit) {
            check(e.kind == FrameEvent::Kind::error && e.code == close_code::too_big,
                  "a text past the limit was not refused with 1009", input);
        } else if (is_valid_utf8(text)) {
            check(e.kind == FrameEvent::Kind::text && e.payload == text,
                  "the text did not come back as compressed", input);
            check(i + piece >= wire.size(), "a text before its message was whole", input);
        } else {
            check(e.kind == FrameEvent::Kind::error && e.code == close_code::invalid_payload,
                  "a text not UTF-8 was not refused with 1007", input);
        }
        return;
    }
    check(false, "the message never came", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    if (static_cast<unsigned char>(input[0]) & 1)
        recipe(input.substr(1), input);
    else
        any_bytes(input.substr(1), input);
    return 0;
}
