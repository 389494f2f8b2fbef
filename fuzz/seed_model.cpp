/*
 * Turns a JSON node into a 32-bit seed according to its type: an integer is cut to its low 32
 * bits, a string is tried as a decimal number and hashed only when that fails. A separate function
 * writes a node back as text.
 */
#include "seed_model.hpp"

#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly::fuzz {

namespace {

std::optional<std::uint32_t> decimal_value(const std::string& s) {
    std::size_t i = s[0] == '+' ? 1 : 0;
    // A lone "+" has no digits, so model_seed goes on to hash it, which gives 43.
    if (i == s.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(s[i] - '0');
        // Testing after each digit keeps the 64-bit value from overflowing, however long the
        // string is.
        if (value > 0xffffffffu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The reader hands over valid UTF-8 only, so lead bytes tell the lengths.
std::uint32_t text_hash(const std::string& s) {
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        std::uint32_t c = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        // Wraps modulo 2^32; "ab" gives 97 * 31 + 98 = 3105.
        h = h * 31 + c;
        i += len;
    }
    return h;
}

}  // namespace

std::optional<std::uint32_t> model_seed(const JsonNode& v) {
    if (const JsonNumber* n = v.as_number()) {
        if (n->minus || !n->integral()) return std::nullopt;
        auto u = n->unsigned_integer();
        if (!u) return std::nullopt;
        // Keeps the low 32 bits: 4294967297 becomes 1.
        return static_cast<std::uint32_t>(*u);
    }
    const std::string* s = v.as_string();
    if (!s) return std::nullopt;
    if (s->empty()) return 0;
    if (auto d = decimal_value(*s)) return d;
    return text_hash(*s);
}

std::string canonical(const JsonNode& v) {
    std::string text;
    JsonWriter w(text);
    write_json(w, json_from_node(v));
    return text;
}

}  // namespace tessaly::fuzz
