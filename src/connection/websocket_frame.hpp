// The WebSocket frame as RFC 6455 defines it: opcodes, the status codes of a
// Close, and the head that goes in front of a payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessaly {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// The Close status codes the server itself uses.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t no_status = 1005;  // never sent: a Close without a code
inline constexpr std::uint16_t invalid_payload = 1007;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

// The largest message a client may send, fragments together. A "state" is the
// longest any client sends, and it is limited to far less before the game sees it.
inline constexpr std::size_t max_message_size = 16 * 1024 * 1024;
// The longest payload of a control frame (ping, pong, Close).
inline constexpr std::size_t max_control_payload = 125;

// The status codes an endpoint may put in a Close frame (RFC 6455 and the
// codes registered since); any other in a client's Close is a protocol error.
bool is_sendable_close_code(unsigned code);

// The bytes in front of a payload: FIN, RSV1 (a compressed message's first
// frame) and the opcode, the length in its shortest form, and the masking key
// when there is one (a client's frames have one, the server's never).
struct FrameHead {
    std::array<unsigned char, 14> bytes{};
    std::uint8_t size = 0;
};

FrameHead frame_head(Opcode opcode, std::uint64_t payload_size, bool fin = true,
                     std::optional<std::array<unsigned char, 4>> mask = std::nullopt,
                     bool compressed = false);

}  // namespace tessaly
