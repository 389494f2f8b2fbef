// The value kinds that client messages and stored drops accept: integers only
// when written as integers and in range, doubles from any number.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/json_tree.hpp"

namespace tessaly {

// A JSON integer without a minus sign, 0..4294967295.
std::optional<std::uint32_t> read_u32(const JsonNode& node);
// A JSON integer, -2147483648..2147483647 ("-0" is 0).
std::optional<std::int32_t> read_i32(const JsonNode& node);
// A JSON integer without a minus sign, 0..65535.
std::optional<std::uint16_t> read_u16(const JsonNode& node);
// Any JSON number, as its double value.
std::optional<double> read_f64(const JsonNode& node);

}  // namespace tessaly
