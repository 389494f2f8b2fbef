#include "protocol/name_skeleton.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <memory>

#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

struct CloseChecker {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker for every thread: ICU allows its const calls at once from several.
const USpoofChecker* spoof_checker() {
    static const std::unique_ptr<USpoofChecker, CloseChecker> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        if (U_FAILURE(status)) {
            if (opened) uspoof_close(opened);
            opened = nullptr;
        }
        return std::unique_ptr<USpoofChecker, CloseChecker>(opened);
    }();
    return checker.get();
}

// An accent on a Latin, Greek or Cyrillic letter only decorates it ("Eve"
// and "Evé" look alike); in other scripts such marks are vowels that tell
// names apart, and they stay.
bool decorates(UScriptCode base) {
    return base == USCRIPT_LATIN || base == USCRIPT_GREEK || base == USCRIPT_CYRILLIC ||
           base == USCRIPT_COMMON;
}

bool drops_out(UChar32 c, UScriptCode base) {
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    const auto type = u_charType(c);
    return type == U_ENCLOSING_MARK || (type == U_NON_SPACING_MARK && decorates(base));
}

}  // namespace

std::string name_skeleton(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // NFKC with case folding also removes the default-ignorable code points.
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    const icu::Normalizer2* split = icu::Normalizer2::getNFDInstance(status);
    const USpoofChecker* checker = spoof_checker();
    if (U_FAILURE(status) || !checker) return to_lower_full(utf8);

    const auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
    const icu::UnicodeString decomposed = split->normalize(fold->normalize(text, status), status);
    icu::UnicodeString bare;
    UScriptCode base = USCRIPT_COMMON;  // the script of the last letter that was no mark
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (!drops_out(c, base)) bare.append(c);
        if (u_charType(c) != U_NON_SPACING_MARK) base = uscript_getScript(c, &status);
        i += U16_LENGTH(c);
    }
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(checker, 0, bare, skeleton, &status);
    if (U_FAILURE(status)) return to_lower_full(utf8);
    std::string out;
    skeleton.toUTF8String(out);
    return out;
}

}  // namespace tessaly
