// Picking fields out of the server's JSON texts. Exact texts are compared as
// bytes; this is only for the parts a test cannot know in advance.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::e2e {

// The parsed text, or nothing when it is not JSON.
std::optional<boost::json::value> parse(std::string_view text);

// The "t" of a server message, or the empty text.
std::string type_of(std::string_view text);

// `text` as a JSON string literal, quotes included.
std::string quoted(std::string_view text);

// The number at `key` of a JSON object text, or nothing.
std::optional<double> number_at(std::string_view text, std::string_view key);

}  // namespace tessaly::e2e
