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

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

std::size_t valid_utf8_prefix(std::string_view text) {
    const std::uint8_t* s = bytes(text);
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);  // negative for overlongs, surrogates, truncations
        if (c < 0) return start;
    }
    return length;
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
    if (U_FAILURE(status)) return std::string(utf8);
    return lower;
}

std::string_view first_scalars(std::string_view utf8, std::size_t n) {
    const std::uint8_t* s = bytes(utf8);
    const std::size_t length = utf8.size();
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < length; ++taken) {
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
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    }
    return true;
}

}  // namespace tessaly
