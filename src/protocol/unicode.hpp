// Unicode helpers for player names and chat (ICU underneath).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

bool is_valid_utf8(std::string_view text);

// The length in bytes of the longest valid UTF-8 start of the text: the
// offset of the first fault, or the whole size when there is none.
std::size_t valid_utf8_prefix(std::string_view text);

// Full Unicode lower-case mapping (final sigma in context, İ to i̇, ...).
// Input must be valid UTF-8.
std::string to_lower_full(std::string_view utf8);

// The first n Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view first_scalars(std::string_view utf8, std::size_t n);

// True when the text is empty or holds only Unicode White_Space characters.
bool is_blank(std::string_view utf8);

}  // namespace tessaly
