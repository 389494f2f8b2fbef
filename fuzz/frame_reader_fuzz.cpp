// Fuzzes FrameReader two ways, chosen by the first byte.
// Any bytes: the events do not depend on how the bytes are cut into reads,
// each event keeps its bounds (a text is valid UTF-8 and within the limit, a
// control payload within 125 bytes, an error closes with 1002, 1007 or 1009)
// and after a close or an error the reader stays there.
// A recipe: the rest of the input describes messages, which are written as a
// client would (masked, fragmented, pings between the fragments); the reader
// must give back exactly those messages and pings.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "connection/frame_reader.hpp"
#include "connection/websocket_frame.hpp"
#include "fuzz_check.hpp"
#include "protocol/unicode.hpp"

namespace {

using namespace tessaly;
using fuzz::check;
using Kind = FrameEvent::Kind;

constexpr std::size_t limit = 4096;

struct Seen {
    Kind kind;
    std::string payload;
    std::uint16_t code;
    bool operator==(const Seen&) const = default;
};

bool is_end(Kind kind) {
    return kind == Kind::close || kind == Kind::error;
}

// The events of `bytes` handed over in pieces; `cut(i)` is the size of piece i.
template <class Cut>
std::vector<Seen> read_all(std::string_view bytes, Cut cut, std::string_view input) {
    FrameReader reader(limit);
    std::vector<Seen> seen;
    for (std::size_t i = 0; !bytes.empty(); ++i) {
        const std::size_t n = std::min(bytes.size(), std::max<std::size_t>(1, cut(i)));
        reader.feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
        for (;;) {
            const FrameEvent e = reader.next();
            if (e.kind == Kind::need_more) break;
            seen.push_back({e.kind, std::string(e.payload), e.code});
            if (!is_end(e.kind)) continue;
            const FrameEvent again = reader.next();
            check(again.kind == e.kind && again.code == e.code && again.payload == e.payload,
                  "the reader went on after its end", input);
            return seen;
        }
    }
    return seen;
}

void check_bounds(const Seen& e, std::string_view input) {
    switch (e.kind) {
        case Kind::text:
            check(is_valid_utf8(e.payload), "a text that is not UTF-8", input);
            check(e.payload.size() <= limit, "a text past the limit", input);
            break;
        case Kind::binary:
            check(e.payload.empty(), "a binary message's bytes were kept", input);
            break;
        case Kind::ping:
        case Kind::pong:
            check(e.payload.size() <= max_control_payload, "a control payload past 125", input);
            break;
        case Kind::close:
            check(e.code == close_code::no_status || is_sendable_close_code(e.code),
                  "a Close with a code no one may send", input);
            check(is_valid_utf8(e.payload) && e.payload.size() <= max_control_payload - 2,
                  "a Close reason out of bounds", input);
            break;
        case Kind::error:
            check(e.code == close_code::protocol_error || e.code == close_code::invalid_payload ||
                      e.code == close_code::too_big,
                  "an error with an unexpected code", input);
            break;
        case Kind::need_more:
            break;
    }
}

void any_bytes(std::string_view bytes, std::string_view input) {
    const auto whole = read_all(
        bytes, [&](std::size_t) { return bytes.size(); }, input);
    for (const auto& e : whole) check_bounds(e, input);
    const auto bytewise = read_all(
        bytes, [](std::size_t) { return 1; }, input);
    check(bytewise == whole, "byte by byte the events differ", input);
    const auto uneven = read_all(
        bytes, [](std::size_t i) { return 1 + (i * 7919) % 23; }, input);
    check(uneven == whole, "in uneven pieces the events differ", input);
}

// Reads the recipe one byte at a time; past its end, zeros.
struct Recipe {
    std::string_view rest;
    unsigned char take() {
        if (rest.empty()) return 0;
        const auto b = static_cast<unsigned char>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
};

void append_frame(std::string& out, Opcode opcode, std::string_view payload, bool fin,
                  unsigned char seed) {
    const std::array<unsigned char, 4> mask{seed, static_cast<unsigned char>(seed * 3 + 1),
                                            static_cast<unsigned char>(seed ^ 0x5A), 0xC3};
    const FrameHead head = frame_head(opcode, payload.size(), fin, mask);
    out.append(reinterpret_cast<const char*>(head.bytes.data()), head.size);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
}

void recipe(std::string_view bytes, std::string_view input) {
    static const std::string_view pieces[] = {
        "a", "{", "\"", " ", "\xC3\xA9", "\xE2\x80\x93", "\xF0\x9F\x98\x80", "\x00"};
    Recipe r{bytes};
    std::string wire;
    std::vector<Seen> expected;
    while (!r.rest.empty() && expected.size() < 64) {
        const unsigned char what = r.take();
        if (what % 5 == 0) {  // a ping or a pong on its own
            std::string payload(r.take() % 126, 'p');
            const bool ping = what & 8;
            append_frame(wire, ping ? Opcode::ping : Opcode::pong, payload, true, what);
            expected.push_back({ping ? Kind::ping : Kind::pong, payload, 0});
            continue;
        }
        // A text (or binary) message of valid UTF-8, in up to four fragments.
        std::string text;
        const std::size_t length = r.take() * 8u % limit;
        while (text.size() < length) {
            const auto& piece = pieces[r.take() % std::size(pieces)];
            if (text.size() + piece.size() > length) break;
            text += piece;
        }
        const bool binary = what % 7 == 0;
        const std::size_t fragments = 1 + what % 4;
        std::size_t at = 0;
        for (std::size_t f = 0; f < fragments; ++f) {
            const bool last = f + 1 == fragments;
            const std::size_t n =
                last ? text.size() - at : std::min<std::size_t>(r.take(), text.size() - at);
            const Opcode opcode = f > 0    ? Opcode::continuation
                                  : binary ? Opcode::binary
                                           : Opcode::text;
            append_frame(wire, opcode, std::string_view(text).substr(at, n), last, what);
            at += n;
            if (!last && (r.take() & 1)) {  // a ping between fragments
                append_frame(wire, Opcode::ping, "between", true, what);
                expected.push_back({Kind::ping, "between", 0});
            }
        }
        expected.push_back({binary ? Kind::binary : Kind::text, binary ? "" : text, 0});
    }
    append_frame(wire, Opcode::close,
                 "\x03\xE8"
                 "done",
                 true, 1);  // 1000
    expected.push_back({Kind::close, "done", close_code::normal});

    const auto whole = read_all(
        wire, [&](std::size_t) { return wire.size(); }, input);
    check(whole == expected, "the recipe's messages did not come back as written", input);
    const auto uneven = read_all(
        wire, [](std::size_t i) { return 1 + (i * 104729) % 997; }, input);
    check(uneven == expected, "the recipe's messages in pieces did not come back", input);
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
