/*
 * Checks the text that the JSON writer produces, down to the byte. Numbers are held against fixed
 * examples and then against the standard library for random doubles, both for reading back exactly
 * and for using no more digits than needed. Strings are tested for their escapes and at many
 * lengths. The last tests drive a JsonWriter through whole documents, where it has to place the
 * commas itself.
 */
#include "protocol/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tessaly {
namespace {

std::string number_text(double d) {
    std::string out;
    append_number(out, d);
    return out;
}

std::string string_text(std::string_view s) {
    std::string out;
    // The temporary writer appends to out and is gone before out is returned.
    JsonWriter(out).string(s);
    return out;
}

TEST(AppendNumber, GoldenForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Each limit is tried from both sides: 9999999999999998.0 is the last double below 1e16 and
    // stays plain, and 9.999999999999999e-6 lies just under 0.00001 and takes an exponent. Near
    // 1e15 doubles are 0.125 apart, so 1e15 + 0.3 is stored as ...000.25, and ".2" is enough to
    // read it back. Exponents carry a sign but no padding zero, unlike the "1e-06" of
    // std::to_chars.
    const Case cases[] = {
        // Whole values keep ".0", zero keeps its sign.
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {3.0, "3.0"},
        {-100.0, "-100.0"},
        {1234567.0, "1234567.0"},
        {5e15, "5000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        // Plain decimal within [0.00001, 1e16).
        {0.1, "0.1"},
        {0.25, "0.25"},
        {-12.5, "-12.5"},
        {0.00001, "0.00001"},
        {-0.00001, "-0.00001"},
        {0.000012345, "0.000012345"},
        {1e15 + 0.3, "1000000000000000.2"},
        {123.456, "123.456"},
        // Exponent form outside it.
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.5e16, "1.5e+16"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {9223372036854775808.0, "9.223372036854776e+18"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {-2.5e-7, "-2.5e-7"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        // Not finite.
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(AppendNumber, ReadsBackExactlyAndIsShortest) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        // Random bits reach every range of exponents, tiny and huge alike, but also NaN and
        // infinity, which are written as null and cannot be read back.
        const double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        const std::string text = number_text(d);
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc()) << text;
        // The whole text must be consumed; a number followed by stray characters would still give
        // a good value.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;

        // The same significant digits as the shortest scientific form.
        char buf[32];
        // Without a precision, to_chars gives the fewest digits that read back to the same double.
        // Its longest result here has 24 characters, so buf has room.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string shortest(buf, r.ptr);
        shortest = shortest.substr(0, shortest.find('e'));
        std::erase(shortest, '.');
        std::erase(shortest, '-');
        std::string digits;
        // In plain decimal there is no 'e', find gives npos and the whole text is taken.
        for (char c : text.substr(0, text.find('e')))
            if (c >= '0' && c <= '9') digits += c;
        // Zeros that only place the point are dropped on both sides. 1234567.0 yields "12345670"
        // and loses its last zero to match "1234567"; 0.00012 yields "000012" and becomes "12".
        digits.erase(0, digits.find_first_not_of('0'));
        while (digits.size() > shortest.size() && digits.back() == '0') digits.pop_back();
        ASSERT_EQ(digits, shortest) << text;
    }
}

TEST(WriteString, Escapes) {
    struct Case {
        std::string_view in;
        const char* out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string_view("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\xc3\xa9\xe2\x80\x93\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\x93\xf0\x9f\x98\x80\""},
        {"say \"hi\"\n\x01 caf\xc3\xa9/", R"("say \"hi\"\n\u0001 caf)"
                                          "\xc3\xa9"
                                          R"(/")"},
    };
    for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out) << c.out;
}

// Texts around and beyond the room the writer keeps on the stack.
TEST(WriteString, LongTextsKeepEveryByte) {
    struct Piece {
        std::string_view in, out;
    };
    const Piece pieces[] = {{"a", "a"},          {"\"", "\\\""}, {"\xc3\xa9", "\xc3\xa9"},
                            {"\x01", "\\u0001"}, {"bc", "bc"},   {"\n", "\\n"},
                            {"\\", "\\\\"}};
    for (std::size_t length : {64u, 65u, 300u, 1021u, 1022u, 5000u}) {
        // Each shift starts the cycle of pieces at another one, so that a different piece, some of
        // them two bytes long or growing to six, meets the end of any fixed room.
        for (std::size_t shift = 0; shift < std::size(pieces); ++shift) {
            std::string in, out = "\"";
            // The last piece may have two bytes, so the input can be one byte longer than length.
            for (std::size_t i = 0; in.size() < length; ++i) {
                const Piece& p = pieces[(i + shift) % std::size(pieces)];
                in += p.in;
                out += p.out;
            }
            out += '"';
            EXPECT_EQ(string_text(in), out) << length << " bytes, shift " << shift;
        }
        // Text without escapes is tried on its own, as one unbroken run.
        const std::string plain(length, 'p');
        EXPECT_EQ(string_text(plain), '"' + plain + '"') << length << " bytes";
    }
}

TEST(JsonWriter, CommasKeysAndNesting) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("t");
    w.string("x");
    w.key("a");
    w.begin_array();
    w.integer(-3);
    w.unsigned_integer(18446744073709551615u);
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.boolean(true);
    w.null();
    w.number(2.0);
    // Raw text goes in as it stands, yet counts as a value: a comma comes before it.
    w.raw(R"({"k":[1,2]})");
    w.end_array();
    w.key("b\"");
    w.boolean(false);
    // Long keys and strings, and ones with escapes.
    const std::string long_text(60, 'w');
    w.key(long_text);
    w.begin_array();
    w.string(long_text);
    w.string("\t");
    w.string(long_text + "\n");
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"t":"x","a":[-3,18446744073709551615,[],{},true,null,2.0,{"k":[1,2]}],)"
                   R"("b\"":false,")" +
                       long_text + R"(":[")" + long_text + R"(","\t",")" + long_text + R"(\n"]})");
}

TEST(JsonWriter, NestingBeyondSixtyFourLevels) {
    constexpr int depth = 127;
    std::string out, expected;
    JsonWriter w(out);
    for (int i = 0; i < depth; ++i) {
        w.begin_array();
        // A number stands before and after each inner array, so a level must still know, once the
        // inner one is closed, that it needs a comma. Two levels would give "[0,[1,1],0]".
        w.integer(i);
        expected += (i > 0 ? ",[" : "[") + std::to_string(i);
    }
    for (int i = depth - 1; i >= 0; --i) {
        w.integer(i);
        w.end_array();
        expected += "," + std::to_string(i) + "]";
    }
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace tessaly
