/*
 * Checks UTF-8, lower-cases it, cuts it to a number of characters and tests it for blankness. ICU
 * does the decoding except in Utf8Checker, which walks the bytes by hand because a character may
 * be split between two pieces. What it carries from one call to the next is the number of
 * continuation bytes still due and the range the next one must lie in.
 */
#include "protocol/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace tessaly {

namespace {

const std::uint8_t* bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    return valid_utf8_prefix(text) == text.size();
}

std::size_t valid_utf8_prefix(std::string_view text) {
    const std::uint8_t* s = bytes(text);
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);  // negative for overlongs, surrogates, truncations
        // U8_NEXT has already moved i past the faulty bytes, so the offset noted before the step
        // is returned.
        if (c < 0) return start;
    }
    return length;
}

bool Utf8Checker::write(std::string_view piece) {
    const std::uint8_t* s = bytes(piece);
    const std::size_t length = piece.size();
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t b = s[i++];
        // A character is open, perhaps since an earlier piece. Only its second byte can have a
        // narrowed range, so the full 80..BF range is put back once one byte has been taken.
        if (needed_ > 0) {
            if (b < low_ || b > high_) return false;
            --needed_;
            low_ = 0x80;
            high_ = 0xBF;
            continue;
        }
        if (b < 0x80) continue;
        // The second byte's range rules out overlong forms, surrogates and
        // code points beyond U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            needed_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed_ = 2;
            // E0 80 80 would spell U+0000 in three bytes, and ED A0 80 would be the surrogate
            // U+D800; the two limits refuse both at the second byte.
            if (b == 0xE0) low_ = 0xA0;
            if (b == 0xED) high_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed_ = 3;
            // The lowest four-byte form is F0 90 80 80, U+10000, and the highest is F4 8F BF BF,
            // U+10FFFF.
            if (b == 0xF0) low_ = 0x90;
            if (b == 0xF4) high_ = 0x8F;
        } else {
            return false;
        }
    }
    return true;
}

std::string to_lower_full(std::string_view utf8) {
    // ICU measures strings in 32-bit lengths; nothing the server lower-cases
    // (player names, whitelist names) comes near that.
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::string(utf8);
    }
    std::string lower;
    lower.reserve(utf8.size());
    icu::StringByteSink<std::string> sink(&lower);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no Turkish or Lithuanian tailoring, whatever the host's locale.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())),
                              sink, nullptr, status);
    // A failed mapping may have filled part of lower, so the input is returned unchanged instead.
    if (U_FAILURE(status)) return std::string(utf8);
    return lower;
}

std::string_view first_scalars(std::string_view utf8, std::size_t n) {
    const std::uint8_t* s = bytes(utf8);
    const std::size_t length = utf8.size();
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < length; ++taken) {
        // Steps over a whole character and stops at length, so the cut falls between characters.
        // The result is a view into the caller's text and must not outlive it.
        U8_FWD_1(s, i, length);
    }
    return utf8.substr(0, i);
}

bool is_blank(std::string_view utf8) {
    const std::uint8_t* s = bytes(utf8);
    const std::size_t length = utf8.size();
    std::size_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // An invalid sequence counts as something visible, so such text is not blank.
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

}  // namespace tessaly
