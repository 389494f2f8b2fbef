// The world seed a JSON value stands for, as the configuration file and the
// world file both give it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/json_tree.hpp"

namespace tessaly {

// Digits with at most one leading "+" and nothing else, at most `max`: the
// form of a seed written as text and of the PORT variable.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max);

// The seed a JSON value stands for, or nothing (see the configuration manual).
std::optional<std::uint32_t> seed_from_json(const JsonNode& value);

}  // namespace tessaly
