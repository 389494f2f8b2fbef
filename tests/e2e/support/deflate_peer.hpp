// permessage-deflate as a client does it, with zlib: each message on its own,
// the 00 00 ff ff tail left off on the wire and put back to inflate.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::e2e {

// The four bytes a sync flush ends with, which the wire leaves off.
inline const std::string deflate_tail("\x00\x00\xff\xff", 4);

// A server's compressed payload inflated by a fresh inflater, at most
// `capacity` bytes of text; nothing when it is not whole deflate data.
std::optional<std::string> inflate_from_server(const std::string& payload,
                                               std::size_t capacity = std::size_t{4} << 20);

}  // namespace tessaly::e2e
