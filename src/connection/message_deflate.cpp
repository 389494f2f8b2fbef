#include "connection/message_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <exception>
#include <new>

#include "connection/websocket_frame.hpp"

namespace tessaly {

namespace {

// The fastest level: a snap of 300 players in a fifth of the time the
// default level takes, for 3 % more bytes (docs/performance.md). It runs on
// a worker's loop, once per broadcast.
constexpr int compression_level = 1;
constexpr int window_bits = 15;  // the most deflate has; negative: no zlib wrapper
constexpr int memory_level = 8;

constexpr std::array<unsigned char, 4> sync_tail{0x00, 0x00, 0xff, 0xff};
// The first piece of room an inflated message gets; it doubles from there.
constexpr std::size_t first_room = 4096;

unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

Bytef* input(std::string_view s) {
    return reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
}

struct Compressor {
    z_stream z{};
    Compressor() {
        if (deflateInit2(&z, compression_level, Z_DEFLATED, -window_bits, memory_level,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Compressor() { deflateEnd(&z); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

struct Inflater {
    z_stream z{};
    Inflater() {
        if (inflateInit2(&z, -window_bits) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// More room in `out`, all of it filled: twice as much, up to `limit`, and
// allocated exactly, so that the limit bounds the memory too.
void grow(std::string& out, std::size_t limit) {
    const std::size_t size = std::min(limit, std::max(first_room, 2 * out.size()));
    if (size > out.capacity()) {
        std::string bigger;
        bigger.reserve(size);
        bigger.assign(out);
        out.swap(bigger);
    }
    out.resize(size);
}

}  // namespace

std::string deflate_message(std::string_view text) {
    thread_local Compressor compressor;
    z_stream& z = compressor.z;
    deflateReset(&z);
    // A sync flush adds its empty stored block to what the bound allows for.
    std::string out(deflateBound(&z, text.size()) + 16, '\0');
    z.next_in = input(text);
    z.avail_in = static_cast<uInt>(text.size());
    std::size_t produced = 0;
    for (;;) {
        z.next_out = bytes(out) + produced;
        z.avail_out = static_cast<uInt>(out.size() - produced);
        deflate(&z, Z_SYNC_FLUSH);
        produced = out.size() - z.avail_out;
        if (z.avail_out != 0) break;  // all of it is out
        out.resize(out.size() * 2);
    }
    out.resize(produced);
    if (out.size() >= sync_tail.size() &&
        std::equal(sync_tail.begin(), sync_tail.end(), out.end() - sync_tail.size(),
                   [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        out.resize(out.size() - sync_tail.size());
    return out;
}

std::string compressed_text_frame(std::string_view text) {
    if (text.size() < min_compressed_size) return {};
    try {
        const std::string payload = deflate_message(text);
        const FrameHead head = frame_head(Opcode::text, payload.size(), true, std::nullopt, true);
        if (head.size + payload.size() >= frame_head(Opcode::text, text.size()).size + text.size())
            return {};
        std::string frame;
        frame.reserve(head.size + payload.size());
        frame.append(reinterpret_cast<const char*>(head.bytes.data()), head.size);
        frame += payload;
        return frame;
    } catch (const std::exception&) {
        return {};  // out of memory for a compressor: the plain frame still goes out
    }
}

InflateOutcome inflate_message(std::string_view payload, std::string& out, std::size_t limit) {
    thread_local Inflater inflater;
    z_stream& z = inflater.z;
    inflateReset(&z);
    out.clear();
    z.next_in = input(payload);
    z.avail_in = static_cast<uInt>(payload.size());
    bool tail_fed = false;
    std::size_t produced = 0;
    for (;;) {
        if (z.avail_in == 0 && !tail_fed) {
            z.next_in = const_cast<Bytef*>(sync_tail.data());
            z.avail_in = sync_tail.size();
            tail_fed = true;
        }
        unsigned char probe = 0;
        if (produced == out.size() && out.size() < limit) grow(out, limit);
        if (produced < out.size()) {
            z.next_out = bytes(out) + produced;
            z.avail_out =
                static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT32_MAX));
        } else {
            // The limit is reached: one byte more, written aside, tells
            // whether the message goes on past it.
            z.next_out = &probe;
            z.avail_out = 1;
        }
        const bool probing = produced == out.size();
        const int result = inflate(&z, Z_SYNC_FLUSH);
        if (probing) {
            if (z.avail_out == 0) {
                out.clear();
                return InflateOutcome::too_big;
            }
        } else {
            produced = static_cast<std::size_t>(z.next_out - bytes(out));
        }
        if (result == Z_STREAM_END) break;  // a final block: what follows is not read
        if (result != Z_OK && result != Z_BUF_ERROR) {
            out.clear();
            return InflateOutcome::broken;
        }
        if (z.avail_in == 0 && tail_fed && z.avail_out != 0) break;  // all in, all out
        if (result == Z_BUF_ERROR && z.avail_in != 0 && z.avail_out != 0) {
            out.clear();
            return InflateOutcome::broken;
        }
    }
    out.resize(produced);
    return InflateOutcome::done;
}

}  // namespace tessaly
