/*
 * Checks the JSON reader against a strict reading of the grammar, then the path from text to tree
 * to value and back to text. The ParseJson tests look at the tree itself, where a number keeps its
 * written form and an object keeps its repeated keys. The JsonValue tests turn that tree into a
 * Json and write it out, which is where keys get sorted and duplicates fall away. Both groups get
 * their trees from parse_ok, which reports a refused text as a failure.
 */
#include "protocol/json_tree.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <limits>
#include <random>

#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly {
namespace {

// A refusal is a non-fatal failure and gives back a default node, so the caller goes on. That is
// why the tests check as_number() or as_object() for null before they follow it in depth.
JsonNode parse_ok(std::string_view text) {
    auto r = parse_json(text);
    if (auto* e = std::get_if<JsonError>(&r)) ADD_FAILURE() << text << ": " << e->what;
    if (auto* n = std::get_if<JsonNode>(&r)) return std::move(*n);
    return {};
}

std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ParseJson, RefusesWhatIsNotStrictJson) {
    // Among these are malformed UTF-8 (a byte order mark before the value, a lone 0xff, "/"
    // encoded overlong as c0 af), a raw control character inside a string, and a vertical tab,
    // which JSON does not count as white space. A second value after the first is refused too,
    // with or without a space between.
    const std::string refused[] = {
        "",
        " ",
        "{",
        "[1,]",
        R"({"a":1,})",
        "// c\n1",
        "/* c */ 1",
        "\xEF\xBB\xBF{}",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",  // an encoded surrogate
        "\"a\x01\"",
        "01",
        "1.",
        ".5",
        "+1",
        "NaN",
        "Infinity",
        "'a'",
        "{} x",
        "{}{}",
        R"({"t":"ping","ts":1} {"t":"ping","ts":2})",
        "{\"a\":1}\v",
        nested_arrays(128),
    };
    for (const auto& text : refused)
        EXPECT_TRUE(std::holds_alternative<JsonError>(parse_json(text))) << text;
}

TEST(ParseJson, AcceptsSurroundingWhiteSpaceAndFullDepth) {
    const std::string accepted[] = {" \t\r\n{} \t\r\n", "[]", nested_arrays(127),
                                    R"({"a":[{"b":[]}]})"};
    for (const auto& text : accepted) parse_ok(text);
}

TEST(ParseJson, NumberForms) {
    struct Case {
        const char* text;
        JsonNumber::Form form;
        bool minus;
        double d;
    };
    using F = JsonNumber::Form;
    // A fraction or an exponent makes a number real even if its value is whole. Plain digits take
    // int64 if they fit, then uint64, then real: 9223372036854775808 is one above the int64
    // maximum and becomes uint64, while -9223372036854775809 has no integer type left and rounds
    // to -2^63.
    const Case cases[] = {
        {"3", F::int64, false, 3.0},
        {"3.0", F::real, false, 3.0},
        {"1e3", F::real, false, 1000.0},
        {"1E3", F::real, false, 1000.0},
        {"-0", F::int64, true, -0.0},
        {"-0.0", F::real, true, -0.0},
        {"-9223372036854775808", F::int64, true, -9223372036854775808.0},
        {"9223372036854775808", F::uint64, false, 9223372036854775808.0},
        {"18446744073709551615", F::uint64, false, 18446744073709551615.0},
        {"18446744073709551616", F::real, false, 18446744073709551616.0},
        {"-9223372036854775809", F::real, true, -9223372036854775808.0},
        {"0.30000000000000004", F::real, false, 0.30000000000000004},
        // Exactly rounded, even where a fast conversion is off by one unit.
        {"2.2250738585072011e-308", F::real, false, 2.2250738585072011e-308},
        {"1.000000000000000111022302462515654042363166809082031250000001", F::real, false,
         1.0000000000000002},
        {"1e400", F::real, false, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        // The node needs a name here because n points into it and is used by the lines below.
        const JsonNode node = parse_ok(c.text);
        const JsonNumber* n = node.as_number();
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(n->form, c.form) << c.text;
        EXPECT_EQ(n->minus, c.minus) << c.text;
        // Bits are compared because == would take -0.0 and 0.0 for equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(n->d), std::bit_cast<std::uint64_t>(c.d)) << c.text;
    }
    EXPECT_EQ(parse_ok("-0").as_number()->signed_integer(), 0);
    // The minus sign alone rules out an unsigned reading, though the value is zero.
    EXPECT_EQ(parse_ok("-0").as_number()->unsigned_integer(), std::nullopt);
    EXPECT_EQ(parse_ok("18446744073709551615").as_number()->unsigned_integer(),
              18446744073709551615u);
    EXPECT_EQ(parse_ok("18446744073709551615").as_number()->signed_integer(), std::nullopt);
    EXPECT_EQ(parse_ok("7").as_number()->unsigned_integer(), 7u);
    // The written form decides, not the value: 7.0 is real and has no integer reading.
    EXPECT_EQ(parse_ok("7.0").as_number()->unsigned_integer(), std::nullopt);
}

TEST(ParseJson, DoublesAreExactlyRounded) {
    // Random decimals around the reader's two ways of converting: up to 15
    // digits with small powers of ten, and longer or farther ones.
    std::mt19937_64 rng(99);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(rng() % 19);
        std::string text = rng() % 2 ? "-" : "";
        std::string mantissa(1, static_cast<char>('1' + rng() % 9));  // no leading zero
        for (int k = 1; k < digits; ++k) mantissa += static_cast<char>('0' + rng() % 10);
        // The point may fall at either end: "527" gives "0.527" at 0, "5.27" at 1 and "527.0" at
        // 3, so a digit stands on both sides of it as JSON demands.
        const auto point = rng() % (mantissa.size() + 1);
        text += point == 0 ? "0" : mantissa.substr(0, point);
        text += "." + (point == mantissa.size() ? std::string("0") : mantissa.substr(point));
        if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
        double expected = 0;
        // The standard library's correctly rounded result is the reference. With at most 19 digits
        // and exponents from -30 to 30, no text leaves the range of a double.
        std::from_chars(text.data(), text.data() + text.size(), expected);
        const JsonNode node = parse_ok(text);
        ASSERT_NE(node.as_number(), nullptr) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(node.as_number()->d),
                  std::bit_cast<std::uint64_t>(expected))
            << text;
    }
}

TEST(ParseJson, KeepsDuplicateKeysInOrderAndUnescapes) {
    // The tree must keep both entries of the repeated key, in the order written; choosing one is
    // left to json_from_node. The surrogate pair d83d de00 must join into one character of four
    // UTF-8 bytes.
    const JsonNode node =
        parse_ok(R"({"k\"ey":1,"b":"a\nb\u00e9\ud83d\ude00","k\"ey":[null,true]})");
    const JsonMembers* members = node.as_object();
    ASSERT_NE(members, nullptr);
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].first, "k\"ey");
    EXPECT_EQ((*members)[1].first, "b");
    EXPECT_EQ(*(*members)[1].second.as_string(), "a\nb\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ((*members)[2].first, "k\"ey");
    const JsonArray* items = (*members)[2].second.as_array();
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_TRUE((*items)[0].is_null());
    EXPECT_EQ(*(*items)[1].as_bool(), true);
}

std::string round_trip(std::string_view text) {
    std::string out;
    JsonWriter w(out);
    write_json(w, json_from_node(parse_ok(text)));
    return out;
}

TEST(JsonValue, ReadsAndWritesBackInCanonicalForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Keys come out in byte order: the empty key, 0x00, "Z" (0x5a), "z" (0x7a), then "é"
    // (0xc3...). The last duplicate replaces the earlier one whole, so the two "x" objects are not
    // merged. Integer -0 loses its sign but -0.0 keeps it, and 1e400, read as infinity, becomes
    // null.
    const Case cases[] = {
        {R"({"b":1,"a":[2.50,true]})", R"({"a":[2.5,true],"b":1})"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"x":{"z":null,"y":-0,"x":1e2},"x":{"q":[]}})", R"({"x":{"q":[]}})"},
        {R"({"é":1,"z":2,"Z":3,"":4,"\u0000":5})", R"({"":4,"\u0000":5,"Z":3,"z":2,"é":1})"},
        {"[-0,0.0,-0.0,1E2,3]", "[0,0.0,-0.0,100.0,3]"},
        {"[9223372036854775807,-9223372036854775808,18446744073709551615,18446744073709551616]",
         "[9223372036854775807,-9223372036854775808,18446744073709551615,1.8446744073709552e+19]"},
        {"[1e400,\"/\\u0001\"]", "[null,\"/\\u0001\"]"},
        {"null", "null"},
        {" \"s\" ", "\"s\""},
        {"{}", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(JsonValue, IntegerKinds) {
    const Json value = json_from_node(parse_ok("[-0,5,9223372036854775808,5.0]"));
    const auto& items = std::get<Json::Array>(value.v);
    // std::get throws if the value holds another type, so these lines check the kind as well as
    // the number.
    EXPECT_EQ(std::get<std::int64_t>(items[0].v), 0);
    EXPECT_EQ(std::get<std::int64_t>(items[1].v), 5);
    EXPECT_EQ(std::get<std::uint64_t>(items[2].v), 9223372036854775808u);
    EXPECT_EQ(std::get<double>(items[3].v), 5.0);
}

TEST(JsonValue, FullDepthRoundTrip) {
    std::string text;
    // 126 objects around one array make 127 levels, the deepest nesting the reader accepts.
    for (int i = 0; i < 126; ++i) text += R"({"a":)";
    text += "[]";
    for (int i = 0; i < 126; ++i) text += "}";
    EXPECT_EQ(round_trip(text), text);
}

}  // namespace
}  // namespace tessaly
