/*
 * Checks sha1 and base64 against known results. Digests are compared as lowercase hex, which the
 * helper builds from the raw bytes.
 */
#include "connection/digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tessaly {
namespace {

std::string hex(const Sha1Digest& digest) {
    std::string out;
    // Two hex digits and the terminating NUL that snprintf writes.
    char pair[3];
    for (unsigned char b : digest) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

TEST(Sha1, KnownDigests) {
    struct Case {
        std::string data;
        const char* digest;
    };
    // Padding adds at least one byte and an 8-byte length: 55 + 1 + 8 fills a 64-byte block
    // exactly, so 56 bytes spill into a second one.
    const Case cases[] = {
        // FIPS 180 examples: one block, two blocks, a million bytes.
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // Lengths at the padding's edges: 55 bytes fit one block, 56 do not.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(sha1(c.data)), c.digest) << c.data.size() << " bytes";
}

TEST(Base64, Rfc4648Examples) {
    // The lengths cover each remainder modulo 3, hence two, one or no "=". The last row has bytes
    // above 0x7f and six-bit groups of 63, which the standard alphabet writes as "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [data, encoded] : cases) {
        EXPECT_EQ(base64({reinterpret_cast<const unsigned char*>(data.data()), data.size()}),
                  encoded)
            << data;
    }
}

}  // namespace
}  // namespace tessaly
