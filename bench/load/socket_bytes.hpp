// What the system counted on a connected TCP socket.
#pragma once

#include <cstdint>
#include <optional>

namespace tessaly::load {

// The payload bytes the socket has received so far: what the server wrote to
// it, on the wire, compressed or not. Nothing when the system cannot say.
std::optional<std::uint64_t> socket_bytes_received(int fd);

}  // namespace tessaly::load
