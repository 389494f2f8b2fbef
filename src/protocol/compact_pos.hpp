// "pos" as clients write it, read straight from the text: the message every
// player sends ten times a second, spared the general reader's tree.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/client_msg.hpp"

namespace tessaly {

// The message when text is a compact {"t":"pos",...}: "t" first, then "d" (a
// string of printable ASCII without escapes) and the numbers "x", "y", "z",
// "yw", "pt" once each, in any order, and nothing else, no white space.
// Nothing for every other text, which the general decoder then reads; what
// this accepts, the general decoder reads as the same message.
std::optional<client::Pos> decode_compact_pos(std::string_view text);

}  // namespace tessaly
