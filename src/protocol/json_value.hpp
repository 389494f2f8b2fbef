// A free-form JSON value, as a player's saved state is held: one entry per
// object key (the last one given wins), keys in ascending byte order, integers
// within the 64-bit ranges kept as integers, every other number a double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json_tree.hpp"

namespace tessaly {

class JsonWriter;

struct Json {
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;  // sorted by key, unique

    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v = nullptr;

    friend bool operator==(const Json&, const Json&) = default;
};

// Converts a parsed node: duplicate keys collapse to the last, keys get sorted.
Json json_from_node(const JsonNode& node);

// Writes the value with the wire's number and string forms.
void write_json(JsonWriter& out, const Json& value);

// The length of the text write_json gives for the value.
std::size_t json_text_size(const Json& value);

}  // namespace tessaly
