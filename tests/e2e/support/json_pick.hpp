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

// The "t" of a server message, or the empty text (also for no message at all).
std::string type_of(std::string_view text);
std::string type_of(const std::string& text);
std::string type_of(const std::optional<std::string>& text);

// The text with the first number after "key": replaced by #, for values a test
// cannot know (the time of day); the rest is still compared byte for byte.
std::string mask_number(std::string_view text, std::string_view key);

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

// The number at `key` of a JSON object text, or nothing.
std::optional<double> number_at(std::string_view text, std::string_view key);

}  // namespace tessaly::e2e
