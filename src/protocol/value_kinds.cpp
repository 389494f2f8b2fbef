/*
 * Each integer reader asks the node for its number, then for its integer form, and checks the
 * range before narrowing, so a wrong kind or size gives nothing, not a wrapped value. Doubles are
 * taken as they are.
 */
#include "protocol/value_kinds.hpp"

#include <limits>

namespace tessaly {

namespace {

template <class T>
std::optional<T> read_unsigned(const JsonNode& node) {
    const JsonNumber* n = node.as_number();
    if (!n) return std::nullopt;
    const auto u = n->unsigned_integer();
    // Compared before the cast: as a 16-bit value 65536 would otherwise turn into 0.
    if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*u);
}

}  // namespace

std::optional<std::uint32_t> read_u32(const JsonNode& node) {
    return read_unsigned<std::uint32_t>(node);
}

std::optional<std::uint16_t> read_u16(const JsonNode& node) {
    return read_unsigned<std::uint16_t>(node);
}

std::optional<std::int32_t> read_i32(const JsonNode& node) {
    const JsonNumber* n = node.as_number();
    if (!n) return std::nullopt;
    const auto i = n->signed_integer();
    // Both ends are checked in the wider type, before the cast could change the value.
    if (!i || *i < std::numeric_limits<std::int32_t>::min() ||
        *i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*i);
}

std::optional<double> read_f64(const JsonNode& node) {
    const JsonNumber* n = node.as_number();
    if (!n) return std::nullopt;
    return n->d;
}

}  // namespace tessaly
