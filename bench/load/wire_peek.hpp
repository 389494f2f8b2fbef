// Cheap reads of the server's texts: the server writes "t" first and its
// numbers plainly, so a tag or a number is found without parsing the rest,
// which keeps the clients ahead of a large snapshot ten times a second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::load {

// The value of "t"; empty when the text is not a JSON object with a string "t".
std::string message_tag(std::string_view text);

// The number after the first "key": in the text; nothing when the key is
// absent or not followed by a number. Only for messages whose string values
// cannot hold such a key (pong, set, welcome).
std::optional<double> number_field(std::string_view text, std::string_view key);

// The "msg" of a "deny", read in full; nothing when the text is not one.
std::optional<std::string> deny_text(std::string_view text);

}  // namespace tessaly::load
