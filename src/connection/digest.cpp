/*
 * Computes SHA-1 digests and base64 text. sha1() runs a fresh Sha1 over its whole input: update()
 * collects bytes into 64-byte blocks, compress() folds each full block into the five state words,
 * and finish() adds padding and length and writes the state out. base64() is independent of it and
 * takes three bytes at a time.
 */
#include "connection/digest.hpp"

#include <bit>
#include <cstdint>

namespace tessaly {

namespace {

// Good for one message: finish() changes the state and does not set it back.
class Sha1 {
public:
    // A full block is compressed at once, so used_ is below 64 between calls and finish() has room
    // for its first padding byte.
    void update(std::string_view data) {
        for (char c : data) {
            block_[used_++] = static_cast<unsigned char>(c);
            if (used_ == block_.size()) compress();
        }
        bits_ += std::uint64_t{data.size()} * 8;
    }

    Sha1Digest finish() {
        const std::uint64_t bits = bits_;
        block_[used_++] = 0x80;
        // The length takes the last eight bytes of a block. After 55 bytes of data used_ is 56
        // here and the length still fits; after 56 bytes it is 57, so this block is filled up and
        // the length goes into another.
        if (used_ > 56) {
            while (used_ < 64) block_[used_++] = 0;
            compress();
        }
        while (used_ < 56) block_[used_++] = 0;
        for (int i = 7; i >= 0; --i) block_[used_++] = static_cast<unsigned char>(bits >> (8 * i));
        compress();
        Sha1Digest digest;
        // Words go out high byte first: byte 5 is h_[1] shifted right by 16.
        for (std::size_t i = 0; i < digest.size(); ++i)
            digest[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
        return digest;
    }

private:
    void compress() {
        std::array<std::uint32_t, 80> w;
        for (int t = 0; t < 16; ++t)
            w[t] = std::uint32_t{block_[4 * t]} << 24 | std::uint32_t{block_[4 * t + 1]} << 16 |
                   std::uint32_t{block_[4 * t + 2]} << 8 | block_[4 * t + 3];
        for (int t = 16; t < 80; ++t)
            w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t next = std::rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = next;
        }
        // Adding to the earlier state, not replacing it, chains each block to those before.
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        used_ = 0;
    }

    std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::array<unsigned char, 64> block_{};
    std::size_t used_ = 0;
    std::uint64_t bits_ = 0;
};

}  // namespace

Sha1Digest sha1(std::string_view data) {
    Sha1 hash;
    hash.update(data);
    return hash.finish();
}

std::string base64(std::span<const unsigned char> data) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        // Missing bytes of the last group count as zero bits: the single byte 0x4D gives the
        // indexes 19 and 16, so "TQ==".
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (n > 1) group |= std::uint32_t{data[i + 1]} << 8;
        if (n > 2) group |= data[i + 2];
        out.push_back(alphabet[group >> 18]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(n > 1 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back(n > 2 ? alphabet[group & 63] : '=');
    }
    return out;
}

}  // namespace tessaly
