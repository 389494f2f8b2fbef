// The compact "pos" reader must agree with the general decoder on every text:
// a text it takes must decode to the very same message, and anything unusual
// must be left to the general decoder. A leading space sends a text down the
// general path, which reads it exactly as without the space.
#include "protocol/compact_pos.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "protocol/client_msg.hpp"

namespace tessaly {
namespace {

// The decoded message bit for bit, or "error".
std::string outcome(std::string_view text) {
    // The result holds either a message or something else; get_if gives null for the latter, so
    // failures are told apart without exceptions.
    auto result = decode_client_msg(text);
    auto* msg = std::get_if<ClientMsg>(&result);
    // The reason for an error is dropped, so two texts refused for different reasons still count
    // as agreeing.
    if (!msg) return "error";
    auto* pos = std::get_if<client::Pos>(msg);
    if (!pos) return "other kind";
    std::string out = "pos " + pos->d;
    // Comparing bits is stricter than comparing values: 0 and -0 are equal as doubles but print
    // here as 0 and 9223372036854775808. It also shows a last-digit rounding difference that
    // to_string on the double itself would hide.
    for (double v : {pos->x, pos->y, pos->z, pos->yw, pos->pt})
        out += " " + std::to_string(std::bit_cast<std::uint64_t>(v));
    return out;
}

// Agreement alone would also hold for a compact reader that refused everything, so the caller
// states whether the text must be taken.
void expect_agreement(const std::string& text, bool taken) {
    EXPECT_EQ(decode_compact_pos(text).has_value(), taken) << text;
    EXPECT_EQ(outcome(text), outcome(" " + text)) << text;
}

TEST(CompactPos, TakesCompactPosAndAgreesWithTheGeneralDecoder) {
    // These cover any key order after "t", both exponent letters, an empty "d" and the ends of the
    // double range. The third has whole numbers just past 64 bits, such as 18446744073709551616,
    // which is 2^64; they must be read as doubles, not overflow as integers.
    const char* taken[] = {
        R"({"t":"pos","d":"over","x":10.5,"y":64,"z":-3.25,"yw":1.57,"pt":-0.2})",
        R"({"t":"pos","pt":0,"yw":-0,"z":1e2,"y":1E-2,"x":-2.5e+3,"d":"nether"})",
        R"({"t":"pos","d":"","x":0.1,"y":123456789012345678901234567890,"z":-9223372036854775809,"yw":18446744073709551616,"pt":5e-324})",
        R"({"t":"pos","d":"any text / at all","x":-123.45678901234567,"y":64.50000000000001,"z":987.6543210987654,"yw":1.5707963267948966,"pt":-0.20000000000000004})",
        R"({"t":"pos","d":"end","x":1.7976931348623157e308,"y":2.2250738585072014e-308,"z":4.9e-324,"yw":0.30000000000000004,"pt":1e-300})",
    };
    for (const char* text : taken) expect_agreement(text, true);

    // Being left is not the same as being wrong: the general decoder may accept such a text or
    // refuse it. Only the compact reader's refusal and the equal outcome are required.
    const char* left[] = {
        // White space, escapes, non-ASCII and control characters in "d".
        R"( {"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos", "d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5} )",
        R"({"t":"pos","d":"o\u0076er","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"caf)"
        "\xc3\xa9"
        R"(","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"bad)"
        "\xc3"
        R"(","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        "{\"t\":\"pos\",\"d\":\"tab\there\",\"x\":1,\"y\":2,\"z\":3,\"yw\":4,\"pt\":5}",
        // Keys missing, repeated, unknown, escaped, or "t" not first.
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4})",
        R"({"t":"pos","d":"over","x":1,"x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5,"pt":6})",
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5,"extra":[1,{"a":2}]})",
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5,"t":"pos"})",
        R"({"t":"pos","\u0064":"over","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"d":"over","t":"pos","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos"})",
        // Values of the wrong kind, and numbers JSON does not allow.
        R"({"t":"pos","d":7,"x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":"1","y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":null,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":01,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1.,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":.5,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":+1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1e,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":-,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":NaN,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1e400,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":-1e400,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1e-400,"y":2,"z":3,"yw":4,"pt":5})",
        // Broken or trailing text, and other kinds.
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5)",
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5}})",
        R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5}x)",
        R"({"t":"pos","d":"over,"x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"pos","d":"over","x":1,,"y":2,"z":3,"yw":4,"pt":5})",
        R"({"t":"posx","d":"over","x":1,"y":2,"z":3,"yw":4,"pt":5})",
        R"(["pos","over",1,2,3,4,5])",
        R"({"t":"ping","ts":1})",
        "",
        "{",
    };
    for (const char* text : left) expect_agreement(text, false);
}

// Texts built from pieces that are mostly right and sometimes not.
TEST(CompactPos, AgreesWithTheGeneralDecoderOnGeneratedTexts) {
    // The fixed seed gives the same numbers on each run, so a failing text turns up again when the
    // same build is run once more.
    std::mt19937 rng(2024);
    // The list must not be empty, since the remainder is taken by its size.
    const auto pick = [&rng](const std::vector<std::string>& from) {
        return from[rng() % from.size()];
    };
    // Plain numbers come first, up to 5e-324, then two beyond the range of a double, then
    // spellings JSON forbids, and last valid JSON of other kinds.
    const std::vector<std::string> numbers = {"0",
                                              "-0",
                                              "1",
                                              "-17",
                                              "64",
                                              "10.5",
                                              "-3.25",
                                              "1.57",
                                              "0.1",
                                              "1e2",
                                              "1E-2",
                                              "-2.5e+3",
                                              "123456789012345678",
                                              "18446744073709551616",
                                              "-9223372036854775809",
                                              "0.30000000000000004",
                                              "-123.45678901234567",
                                              "1.7976931348623157e308",
                                              "5e-324",
                                              "1e-400",
                                              "1e400",
                                              "01",
                                              "1.",
                                              ".5",
                                              "+1",
                                              "1e",
                                              "-",
                                              "1e+",
                                              "0x10",
                                              "Infinity",
                                              "\"1\"",
                                              "null",
                                              "true",
                                              "[1]",
                                              "{}"};
    // The first six are plain strings. After them come escapes, non-ASCII, control and invalid
    // UTF-8 bytes, other kinds, and a string without its closing quote, which swallows the text
    // that follows up to the next quote.
    const std::vector<std::string> dimensions = {
        "\"over\"",   "\"nether\"",  "\"end\"",         "\"\"",     "\"Over\"",    "\"a/b c\"",
        "\"q\\\"q\"", "\"\\u0041\"", "\"caf\xc3\xa9\"", "\"\x01\"", "\"bad\xff\"", "7",
        "null",       "\"over"};
    const std::vector<std::string> keys = {"d", "x", "y", "z", "yw", "pt"};

    // Few texts have six plain values at once, so it takes many rounds to exercise the compact
    // reader's accepting side as well as its refusals.
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> members;
        for (const auto& key : keys) {
            // One value in twelve is drawn from the other list. It can still fit by chance: 7 is a
            // fine "x", and "1" in quotes is a fine "d".
            const bool wrong = rng() % 12 == 0;
            const std::string value = key == "d" ? (wrong ? pick(numbers) : pick(dimensions))
                                      : wrong    ? pick(dimensions)
                                                 : pick(numbers);
            members.push_back("\"" + key + "\":" + value);
        }
        // Shuffling before the changes below makes the dropped or repeated member a random one.
        // "t" is not in the list, so it stays first.
        std::shuffle(members.begin(), members.end(), rng);
        // Three texts in ten get a wrong set of keys: one missing, one repeated at the end with
        // the same value, or one unknown.
        switch (rng() % 10) {
            case 0:
                members.pop_back();
                break;
            case 1:
                members.push_back(members.front());
                break;
            case 2:
                members.push_back(R"("extra":[1,{"a":2}])");
                break;
            default:
                break;
        }
        // Each member brings its own leading comma, so the list needs no special case for its
        // first or last entry.
        std::string text = R"({"t":"pos")";
        for (const auto& member : members) text += "," + member;
        text += "}";
        // One text in twenty gets a stray character, placed before an existing one and so never
        // after the closing brace. A space may be harmless between members, part of the value
        // inside "d", or break a number in two.
        if (rng() % 20 == 0) text.insert(rng() % text.size(), rng() % 2 ? " " : ",");
        // Drawn separately from the insertion, so one text can suffer both. The text is never
        // empty here, which keeps the remainder and the position valid.
        if (rng() % 20 == 0) text.erase(rng() % text.size(), 1);

        // A message of another kind counts as taken too, as only "error" means refusal.
        const bool general_takes = outcome(" " + text) != "error";
        // Checked in one direction only: the compact reader may leave a text the general decoder
        // accepts, but must not take one it refuses.
        if (decode_compact_pos(text)) {
            ASSERT_TRUE(general_takes) << text;
        }
        // ASSERT ends the test at the first mismatch and prints that text, where EXPECT could
        // repeat one cause over thousands of rounds.
        ASSERT_EQ(outcome(text), outcome(" " + text)) << text;
    }
}

}  // namespace
}  // namespace tessaly
