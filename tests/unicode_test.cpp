/*
 * Checks the UTF-8 and Unicode helpers against tables of literal byte strings. One table of
 * well-formed and ill-formed texts serves both the whole-text check and the checker that takes
 * text in pieces, so the two must agree. The other tests cover lowercasing, cutting after a number
 * of scalars, and the test for blank text, each with cases at the edges of its rule. The last test
 * feeds broken UTF-8 to these three helpers and pins down their answers.
 */
#include "protocol/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessaly {
namespace {

using namespace std::string_literals;

struct Utf8Case {
    std::string text;
    bool valid;
    const char* why;
};

// The s suffix keeps a NUL inside the text: "a\0b"s has three bytes, while a plain literal would
// end after the a. Literals are split after some escapes because a hex escape takes in every hex
// digit that follows, so an a right after \xFE would become part of it.
std::vector<Utf8Case> utf8_cases() {
    // Several cases sit on both sides of a limit: F4 8F BF BF is U+10FFFF, the last scalar, while
    // F4 90 80 80 would come to 0x110000, one past it.
    return {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {"a\0b"s, true, "NUL is a scalar value"},
        {"\xC3\xA9", true, "two bytes"},
        {"\xE2\x80\x93", true, "three bytes"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xEF\xBF\xBF", true, "noncharacter U+FFFF is still well-formed"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\x80", false, "lone continuation byte"},
        {"\xFF", false, "byte never used"},
        {"\xC0\xAF", false, "overlong slash"},
        {"\xE0\x80\xAF", false, "overlong three bytes"},
        {"\xED\xA0\x80", false, "surrogate U+D800"},
        {"\xF4\x90\x80\x80", false, "beyond U+10FFFF"},
        {"\xE2\x80", false, "truncated at end"},
        {"\xE2\x80x", false, "truncated before ascii"},
        {"ok\xC3", false, "truncated after valid text"},
        {"\xFF\xFE"
         "a\0"s,
         false, "UTF-16 byte-order mark"},
    };
}

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
    for (const Utf8Case& c : utf8_cases()) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.why;
    }
}

// In two pieces, split anywhere (inside a character too), the text is judged
// as it is whole.
TEST(Utf8Checker, JudgesTextInPiecesAsWhole) {
    for (const Utf8Case& c : utf8_cases()) {
        // Both ends are included, so an empty first or second piece is tried too. The checker
        // carries state between writes, hence a new one for each split.
        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            Utf8Checker checker;
            // A failed write ends the chain. A text that merely stops early, such as E2 80, passes
            // both writes and is refused by complete().
            const bool valid = checker.write(std::string_view(c.text).substr(0, split)) &&
                               checker.write(std::string_view(c.text).substr(split)) &&
                               checker.complete();
            EXPECT_EQ(valid, c.valid) << c.why << ", split at " << split;
        }
    }
}

// A fault is seen with its first wrong byte, before the text ends; a
// character left open is a fault only once the text is complete.
TEST(Utf8Checker, SeesAFaultWithItsFirstWrongByte) {
    // In each text the last byte is the first wrong one. After ED, for instance, A0 would begin a
    // surrogate, and after F4, 90 would pass U+10FFFF. For the single bytes the part before is
    // empty, which write() must accept.
    for (const std::string& text :
         {"ab\xC3\x28"s, "\xED\xA0"s, "\xF4\x90"s, "\xE0\x80"s, "\xC0"s, "\xFF"s, "\x80"s}) {
        Utf8Checker checker;
        EXPECT_TRUE(checker.write(text.substr(0, text.size() - 1))) << text;
        EXPECT_FALSE(checker.write(text.substr(text.size() - 1))) << text;
    }
    Utf8Checker open;
    // F0 announces four bytes and two have come. Asking complete() too early answers false but
    // must not spoil the state, since the next two bytes still finish the character.
    EXPECT_TRUE(open.write("ok\xF0\x9F"));
    EXPECT_FALSE(open.complete());
    EXPECT_TRUE(open.write("\x98\x80"));
    EXPECT_TRUE(open.complete());
}

// Full mapping can change the length and depends on the neighbours, so a table from one character
// to one character would fail here: İ grows from two bytes to three, and a sigma becomes ς at the
// end of a word but σ elsewhere.
TEST(ToLowerFull, FullMappingInTheRootLocale) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ALICE", "alice"},
        {"Alice", "alice"},
        {"alice", "alice"},
        {"", ""},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},      // ΟΔΟΣ -> οδος, final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα, not final
        {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + U+0307
        {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ -> ß
        {"\xC3\x9F", "\xC3\x9F"},                  // ß stays
        {"\xD0\x9F\xD0\xB5\xD1\x82\xD1\x8F", "\xD0\xBF\xD0\xB5\xD1\x82\xD1\x8F"},  // Петя -> петя
        {"X\xF0\x90\x90\x80", "x\xF0\x90\x90\xA8"},  // Deseret, 4 bytes
        {"1 2_3!", "1 2_3!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
    }
}

TEST(ToLowerFull, IgnoresTheHostLocale) {
    // A Turkish host must not turn I into dotless ı: names would then compare
    // differently depending on the machine the server runs on.
    const icu::Locale saved = icu::Locale::getDefault();
    // ICU calls do nothing when handed a status that already holds a failure, so it must start as
    // U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string lower = to_lower_full("IRIS");
    // ICU's default locale belongs to the whole process; left Turkish, it would carry over into
    // the tests that run after this one.
    icu::Locale::setDefault(saved, status);
    EXPECT_EQ(lower, "iris");
}

// The count is in scalars, not bytes: two scalars of "héllo" take three bytes. A count beyond the
// end gives the whole text.
TEST(FirstScalars, CutsAtScalarBoundariesAndViewsTheInput) {
    struct Case {
        std::string_view in;
        std::size_t n;
        std::string_view out;
    };
    const Case cases[] = {
        {"hello", 3, "hel"},
        {"hello", 0, ""},
        {"hello", 5, "hello"},
        {"hello", 99, "hello"},
        {"", 4, ""},
        {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x80"},
        {"e\xCC\x81x", 1, "e"},  // a combining accent is a scalar of its own
        {"e\xCC\x81x", 2, "e\xCC\x81"},
    };
    for (const Case& c : cases) {
        const std::string_view cut = first_scalars(c.in, c.n);
        EXPECT_EQ(cut, c.out) << c.in << " n=" << c.n;
        // The result must point at the input's own bytes, even when it is empty, so it is valid
        // only as long as the input is.
        EXPECT_EQ(cut.data(), c.in.data()) << "not a view into the input";
    }
}

TEST(IsBlank, WhiteSpacePropertyOnly) {
    struct Case {
        std::string text;
        bool blank;
        const char* why;
    };
    // One character without the property makes the whole text not blank. The NUL case needs its s
    // suffix: without it the text would be empty, and so blank.
    const Case cases[] = {
        {"", true, "empty"},
        {" ", true, "space"},
        {"\t\n\r\v\f", true, "ascii controls that are white space"},
        {"\xE3\x80\x80", true, "U+3000 ideographic space"},
        {"\xC2\xA0", true, "U+00A0 no-break space"},
        {"\xE2\x80\x83", true, "U+2003 em space"},
        {"\xE2\x80\xA8 \xC2\x85", true, "line separator and next line"},
        {"\xE2\x80\x8B", false, "U+200B zero width space is not White_Space"},
        {"\xEF\xBB\xBF", false, "U+FEFF"},
        {" a ", false, "a letter among spaces"},
        {"\xE3\x80\x80.", false, "a dot after U+3000"},
        {"\x00"s, false, "NUL"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_blank(c.text), c.blank) << c.why;
    }
}

// Lowercasing passes a bad byte through unchanged and goes on with the letters after it.
TEST(UnicodeHelpers, IllFormedInputGetsADefinedAnswer) {
    // Callers pass valid UTF-8; a slip must still not crash or read past the end.
    EXPECT_EQ(to_lower_full("A\xFF"
                            "B"),
              "a\xFF"
              "b");
    // A byte that can begin no character counts as one scalar, so the cut falls right after it.
    EXPECT_EQ(first_scalars("\xFF"
                            "ab",
                            1),
              "\xFF");
    // The unfinished E2 80 counts as one scalar together: with the a that makes two, and all three
    // bytes are returned.
    EXPECT_EQ(first_scalars("a\xE2\x80", 2), "a\xE2\x80");
    // Ill-formed bytes are not white space, so they make a text not blank.
    EXPECT_FALSE(is_blank(" \xFF"));
    EXPECT_FALSE(is_blank(" \xE2\x80"));
}

}  // namespace
}  // namespace tessaly
