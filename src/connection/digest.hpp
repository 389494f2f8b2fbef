// SHA-1 and base64, which the WebSocket handshake's accept value is made of.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tessaly {

using Sha1Digest = std::array<unsigned char, 20>;

// FIPS 180-4. Here only for the handshake, which needs no collision resistance.
Sha1Digest sha1(std::string_view data);

// RFC 4648, with padding.
std::string base64(std::span<const unsigned char> data);

}  // namespace tessaly
