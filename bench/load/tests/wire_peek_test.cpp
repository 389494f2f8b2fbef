/*
 * Pins down what the message readers return for compact texts, for the same JSON spelled
 * differently and for broken input. The table tests print the input beside a mismatch, so a
 * failing row can be told from its neighbours.
 */
#include "wire_peek.hpp"

#include <gtest/gtest.h>

namespace tessaly::load {
namespace {

TEST(WirePeek, TagOfEveryForm) {
    const struct {
        std::string_view text;
        std::string_view tag;
    } cases[] = {
        {R"({"t":"snap","p":[[0,"over",1.0,2.0,3.0,0.0,0.0]]})", "snap"},
        {R"({"t":"pong","ts":250.0})", "pong"},
        {R"({"t":"deny","msg":"This name is already playing."})", "deny"},
        // Not the compact form the server writes: read through the parser.
        {R"( {"t" : "welcome", "pid": 1} )", "welcome"},
        {R"({"pid":1,"t":"pjoin"})", "pjoin"},
        {R"({"t":"s\u006eap"})", "snap"},
        // No tag to be had.
        {R"({"t":5})", ""},
        {R"(["snap"])", ""},
        {R"({"t":"sn)", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_tag(c.text), c.tag) << c.text;
}

TEST(WirePeek, NumbersInTheServersForms) {
    const struct {
        std::string_view text;
        std::string_view key;
        std::optional<double> value;
    } cases[] = {
        {R"({"t":"pong","ts":250.0})", "ts", 250.0},
        {R"({"t":"pong","ts":1e+16})", "ts", 1e16},
        {R"({"t":"pong","ts":2.5e-7})", "ts", 2.5e-7},
        {R"({"t":"pong","ts":null})", "ts", std::nullopt},
        {R"({"t":"set","d":"nether","x":-17,"y":40,"z":5,"id":0,"by":2})", "x", -17},
        {R"({"t":"set","d":"nether","x":-17,"y":40,"z":5,"id":0,"by":2})", "z", 5},
        {R"({"t":"set","d":"nether","x":-17,"y":40,"z":5,"id":0,"by":2})", "by", 2},
        {R"({"t":"set","d":"over","x":1})", "y", std::nullopt},
        {R"({"t":"set","x":)", "x", std::nullopt},
    };
    // Optionals are compared, so a null value or an absent key must give nothing and not 0. The
    // last row ends right after the colon, with no characters left to convert.
    for (const auto& c : cases)
        EXPECT_EQ(number_field(c.text, c.key), c.value) << c.text << " " << c.key;
}

TEST(WirePeek, DenyTextIsReadInFull) {
    EXPECT_EQ(
        deny_text(
            R"({"t":"deny","msg":"Wrong password (set in the server's server-config.json)."})"),
        "Wrong password (set in the server's server-config.json).");
    // The result holds plain quotes and a real line break, not the backslashes of the JSON text.
    EXPECT_EQ(deny_text(R"({"t":"deny","msg":"say \"no\"\n"})"), "say \"no\"\n");
    EXPECT_EQ(deny_text(R"({"t":"sys","msg":"hello"})"), std::nullopt);
    // The object is never closed, so even the right tag does not count.
    EXPECT_EQ(deny_text(R"({"t":"deny")"), std::nullopt);
}

}  // namespace
}  // namespace tessaly::load
