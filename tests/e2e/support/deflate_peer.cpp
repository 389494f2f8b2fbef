/*
 * Inflates one compressed message in a single zlib call, with no state kept between messages.
 */
#include "support/deflate_peer.hpp"

#include <zlib.h>

namespace tessaly::e2e {

std::optional<std::string> inflate_from_server(const std::string& payload, std::size_t capacity) {
    z_stream z{};
    // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KiB
    // window.
    inflateInit2(&z, -15);
    const std::string in = payload + deflate_tail;
    std::string out(capacity, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_SYNC_FLUSH);
    // Unread input means failure, as when `capacity` fills up too early.
    const bool ok = (result == Z_OK || result == Z_STREAM_END) && z.avail_in == 0;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace tessaly::e2e
