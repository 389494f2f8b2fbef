// A parsed JSON document that keeps what record decoders need to see: every
// occurrence of a key in its order, and whether a number was written as an
// integer (3) or not (3.0, 1e3), and with a minus sign (-0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaly {

struct JsonNumber {
    enum class Form : std::uint8_t { int64, uint64, real };
    Form form = Form::int64;
    bool minus = false;  // the text began with '-', so "-0" is told apart from "0"
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;  // always set: the value as a double, read exactly from the text

    // A plain non-negative integer text ("0".."18446744073709551615").
    std::optional<std::uint64_t> unsigned_integer() const {
        if (minus) return std::nullopt;
        if (form == Form::uint64) return u;
        if (form == Form::int64) return static_cast<std::uint64_t>(i);
        return std::nullopt;
    }
    // A plain integer text within the signed 64-bit range ("-0" gives 0).
    std::optional<std::int64_t> signed_integer() const {
        if (form == Form::int64) return i;
        return std::nullopt;
    }
    bool integral() const { return form != Form::real; }
};

struct JsonNode;
using JsonArray = std::vector<JsonNode>;
using JsonMember = std::pair<std::string, JsonNode>;
using JsonMembers = std::vector<JsonMember>;  // in document order, duplicates kept

struct JsonNode {
    std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonMembers> v;

    // Defined below the class: an implicit one makes clang instantiate
    // std::pair<std::string, JsonNode> before JsonNode is complete.
    JsonNode();

    bool is_null() const { return std::holds_alternative<std::monostate>(v); }
    const bool* as_bool() const { return std::get_if<bool>(&v); }
    const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&v); }
    const std::string* as_string() const { return std::get_if<std::string>(&v); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&v); }
    const JsonMembers* as_object() const { return std::get_if<JsonMembers>(&v); }
};

inline JsonNode::JsonNode() = default;

struct JsonError {
    std::string what;  // the reader's description with line and column
};

// Arrays and objects may nest this deep; the document's own value is level 1.
inline constexpr std::size_t json_max_depth = 127;

// Parses exactly one strict JSON value (RFC 8259, strict UTF-8, no comments,
// no trailing commas, no byte-order mark); only white space may follow it.
std::variant<JsonNode, JsonError> parse_json(std::string_view text);

// Line and column (both from 1) of a byte offset, for fault descriptions.
std::string json_position(std::string_view text, std::size_t offset);

}  // namespace tessaly
