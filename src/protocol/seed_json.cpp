/*
 * A JSON number gives its low 32 bits, a string of digits that fits 32 bits gives its value, and
 * other text is hashed. An empty string gives 0, and what is neither number nor string gives
 * nothing.
 */
#include "protocol/seed_json.hpp"

#include <unicode/utf8.h>

namespace tessaly {

namespace {

// h = h * 31 + c over the code points, wrapping at 2^32.
std::uint32_t text_hash(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::size_t length = utf8.size();
    std::uint32_t h = 0;
    std::size_t i = 0;
    while (i < length) {
        UChar32 c;
        // Malformed bytes decode as U+FFFD, so c is never negative here. "ab" gives 97 * 31 + 98 =
        // 3105.
        U8_NEXT_OR_FFFD(s, i, length, c);
        h = h * 31u + static_cast<std::uint32_t>(c);
    }
    return h;
}

}  // namespace

std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at every digit, so a long text is refused before value can wrap, given a max
        // well below 2^64 / 10.
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> seed_from_json(const JsonNode& value) {
    if (const JsonNumber* number = value.as_number()) {
        if (auto u = number->unsigned_integer()) return static_cast<std::uint32_t>(*u);
        return std::nullopt;
    }
    if (const std::string* text = value.as_string()) {
        if (text->empty()) return 0;
        // "+7" and "007" both give 7; "-7" and "4294967296" are hashed as text.
        if (auto n = plain_decimal(*text, 0xFFFFFFFFu)) return static_cast<std::uint32_t>(*n);
        return text_hash(*text);
    }
    return std::nullopt;
}

}  // namespace tessaly
