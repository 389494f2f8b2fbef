// Unicode helpers for player names and chat (ICU underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

bool is_valid_utf8(std::string_view text);

// The length in bytes of the longest valid UTF-8 start of the text: the
// offset of the first fault, or the whole size when there is none.
std::size_t valid_utf8_prefix(std::string_view text);

// UTF-8 checked as it arrives in pieces, a character split between two of
// them: the same rule as is_valid_utf8, and a fault is seen in the piece that
// holds its first wrong byte.
class Utf8Checker {
public:
    // False once the text so far cannot be the start of valid UTF-8.
    bool write(std::string_view piece);
    // True when the text so far is valid UTF-8 as it stands (no character left open).
    bool complete() const { return needed_ == 0; }
    void reset() { needed_ = 0; }

private:
    std::uint8_t needed_ = 0;  // continuation bytes the open character still needs
    std::uint8_t low_ = 0x80;  // the range of the next of them
    std::uint8_t high_ = 0xBF;
};

// Full Unicode lower-case mapping (final sigma in context, İ to i̇, ...).
// Input must be valid UTF-8.
std::string to_lower_full(std::string_view utf8);

// The first n Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view first_scalars(std::string_view utf8, std::size_t n);

// True when the text is empty or holds only Unicode White_Space characters.
bool is_blank(std::string_view utf8);

}  // namespace tessaly
