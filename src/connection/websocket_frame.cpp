/*
 * Decides which Close codes may travel in a frame, and writes a frame's head into a fixed buffer,
 * leaving the payload to the caller.
 */
#include "connection/websocket_frame.hpp"

namespace tessaly {

// Leaves out 1004 to 1006 and 1015, among others.
bool is_sendable_close_code(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

FrameHead frame_head(Opcode opcode, std::uint64_t payload_size, bool fin,
                     std::optional<std::array<unsigned char, 4>> mask, bool compressed) {
    FrameHead head;
    auto& b = head.bytes;
    b[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | (compressed ? 0x40 : 0) |
                                      static_cast<unsigned>(opcode));
    const unsigned char mask_bit = mask ? 0x80 : 0;
    if (payload_size < 126) {
        b[1] = static_cast<unsigned char>(mask_bit | payload_size);
        head.size = 2;
    } else if (payload_size <= 0xFFFF) {
        // The value 126 announces a 16-bit length, high byte first: 300 becomes 126, 1, 44.
        b[1] = mask_bit | 126;
        b[2] = static_cast<unsigned char>(payload_size >> 8);
        b[3] = static_cast<unsigned char>(payload_size);
        head.size = 4;
    } else {
        b[1] = mask_bit | 127;
        for (int i = 0; i < 8; ++i)
            b[2 + i] = static_cast<unsigned char>(payload_size >> (56 - 8 * i));
        head.size = 10;
    }
    if (mask) {
        // The key follows the length directly; the longest head is 10 + 4 = 14 bytes, the whole
        // array.
        for (unsigned char key : *mask) b[head.size++] = key;
    }
    return head;
}

}  // namespace tessaly
