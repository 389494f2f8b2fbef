// The world seed a JSON value stands for, as the configuration file and the
// world file both give it.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/json_tree.hpp"

namespace tessaly {

// The seed a JSON value stands for, or nothing (see the configuration manual).
std::optional<std::uint32_t> seed_from_json(const JsonNode& value);

}  // namespace tessaly
