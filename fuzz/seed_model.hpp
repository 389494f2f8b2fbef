// An independent reading of the seed rule, for the targets that check
// seed_from_json and the seeds the readers settle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json_tree.hpp"

namespace tessaly::fuzz {

// Plain non-negative integers modulo 2^32; strings as a decimal number
// 0..4294967295 with at most one "+", else their code-point hash; else nothing.
std::optional<std::uint32_t> model_seed(const JsonNode& v);

// The value written compactly, keys sorted, for comparisons and messages.
std::string canonical(const JsonNode& v);

}  // namespace tessaly::fuzz
