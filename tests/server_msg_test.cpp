/*
 * Checks the exact JSON text of what the server sends and the reading of dropped items back from
 * JSON. Encoded messages are compared as whole strings, so key order, number format and escapes
 * are all part of what is fixed here. Lists are tested by growing them one element at a time and
 * comparing each prefix, which catches a misplaced comma at every length. Dropped items are tested
 * in both directions: written members, readable and unreadable input, and a round trip through
 * both.
 */
#include "protocol/server_msg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/edits_json.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly {
namespace {

using namespace server;

// Parses and turns the tree into a Json value that owns a state for a message. If the text does
// not parse, the expectation reports it and std::get then throws, which ends the test.
Json parsed_value(std::string_view text) {
    auto r = parse_json(text);
    EXPECT_TRUE(std::holds_alternative<JsonNode>(r)) << text;
    return json_from_node(std::get<JsonNode>(r));
}

TEST(EncodeServerMsg, EveryKind) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The fields after n are dur, vx, vy, vz and pd. This drop has a velocity but neither dur nor
    // pd, so those two keys must be absent from the text and not written as null.
    const DropInfo thrown{41, "over",       3.5, 70.0, -2.5, 12,
                          1,  std::nullopt, 0.1, 0.2,  0.0,  std::nullopt};
    // Sets every optional field. The whole numbers among them must still come out as doubles, such
    // as 1.0 for vx, and -0.0 must keep its sign.
    const DropInfo full{7, "end", 0, -0.0, 1e16, 65535, 64, 0.5, 1, 2, 3, 4.25};
    const DropInfo bare{0,
                        "nether",
                        1,
                        2,
                        3,
                        0,
                        0,
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        std::nullopt};
    struct Case {
        ServerMsg msg;
        std::string text;
    };
    // The rows take ids and coordinates to the ends of their types and cover each optional key
    // both present and absent. NaN and infinity have no JSON form and become null. The lowest int
    // is written as a subtraction because 2147483648 itself does not fit an int. In the Chat row
    // the expected text leaves the raw string for the two bytes of the accented letter, since raw
    // strings do not read escapes; the slash stays unescaped.
    const Case cases[] = {
        {PJoin{3, "ann \"the\" \\ one"}, R"({"t":"pjoin","pid":3,"name":"ann \"the\" \\ one"})"},
        {PLeave{4294967295u}, R"({"t":"pleave","pid":4294967295})"},
        {PDead{0}, R"({"t":"pdead","pid":0})"},
        {Set{"nether", -17, 40, 5, 0, 2},
         R"({"t":"set","d":"nether","x":-17,"y":40,"z":5,"id":0,"by":2})"},
        {Set{"over", -2147483647 - 1, 2147483647, 0, 65535, 4294967295u},
         R"({"t":"set","d":"over","x":-2147483648,"y":2147483647,"z":0,"id":65535,"by":4294967295})"},
        {Drop{thrown},
         R"({"t":"drop","gid":41,"d":"over","x":3.5,"y":70.0,"z":-2.5,"item":12,"n":1,"vx":0.1,"vy":0.2,"vz":0.0})"},
        {Drop{full},
         R"({"t":"drop","gid":7,"d":"end","x":0.0,"y":-0.0,"z":1e+16,"item":65535,"n":64,"dur":0.5,"vx":1.0,"vy":2.0,"vz":3.0,"pd":4.25})"},
        {Drop{bare}, R"({"t":"drop","gid":0,"d":"nether","x":1.0,"y":2.0,"z":3.0,"item":0,"n":0})"},
        {Gone{7, std::nullopt}, R"({"t":"gone","gid":7})"},
        {Gone{7, 3}, R"({"t":"gone","gid":7,"by":3})"},
        {Chat{1, "ann", "\"\\\n\x01 caf\xc3\xa9 a/b"},
         R"({"t":"chat","pid":1,"name":"ann","msg":"\"\\\n\u0001 caf)"
         "\xc3\xa9"
         R"( a/b"})"},
        {Hit{2, 4, -0.5, inf}, R"({"t":"hit","from":2,"dmg":4.0,"kx":-0.5,"kz":null})"},
        {Sys{"tab\there"}, R"({"t":"sys","msg":"tab\there"})"},
        {Deny{"Name in use"}, R"({"t":"deny","msg":"Name in use"})"},
        {Time{0.5}, R"({"t":"time","v":0.5})"},
        {Pong{250}, R"({"t":"pong","ts":250.0})"},
        {Pong{1e16}, R"({"t":"pong","ts":1e+16})"},
        {Pong{-nan}, R"({"t":"pong","ts":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_server_msg(c.msg), c.text) << c.text;
}

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The longest name a player may have: 16 scalar values of four bytes.
std::string longest_name() {
    // 16 times four bytes make 64 bytes, so a limit counted in bytes and one counted in characters
    // give different results for this name.
    std::string name;
    for (int i = 0; i < 16; ++i) name += "\xf0\x9f\x98\x80";
    return name;
}

// Tests the entries one by one first, then the message joined from them. The names in the rows are
// there only because PlayerInfo has the field.
TEST(SnapText, ElementsAndTheirJoin) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        PlayerInfo player;  // snap shows all but the name
        std::string entry;
    };
    // Besides ordinary positions the rows fix how doubles look: 1e16 becomes 1e+16, 0.00001 stays
    // in plain digits, -1e-6 takes an exponent, and the largest and smallest positive doubles keep
    // all the digits needed to read them back.
    const Case cases[] = {
        {{1, "ann", "over", 1.5, 64, -3.25, 0.1, -0.0}, R"([1,"over",1.5,64.0,-3.25,0.1,-0.0])"},
        {{2, "bob", "end", 1e16, 2.5e-7, nan, 0, 100}, R"([2,"end",1e+16,2.5e-7,null,0.0,100.0])"},
        {{0, "", "over", 0.0, 0.0, 0.0, 0.0, 0.0}, R"([0,"over",0.0,0.0,0.0,0.0,0.0])"},
        {{1, "", "nether", -0.0, 64.5, -1234.5678901234567, 1.5707963267948966, -0.2},
         R"([1,"nether",-0.0,64.5,-1234.5678901234567,1.5707963267948966,-0.2])"},
        {{4294967295u, "", "end", 1e16, 2.5e-7, -1e-6, 1234567.0, 0.00001},
         R"([4294967295,"end",1e+16,2.5e-7,-1e-6,1234567.0,0.00001])"},
        {{7, "", "over", nan, inf, -inf, 1.7976931348623157e308, 5e-324},
         R"([7,"over",null,null,null,1.7976931348623157e+308,5e-324])"},
        // Dimensions the client may send: long, escaped, non-ASCII, empty.
        {{8, "", std::string(40, 'd'), 1, 2, 3, 4, 5},
         "[8,\"" + std::string(40, 'd') + R"(",1.0,2.0,3.0,4.0,5.0])"},
        {{4, "d", std::string(40, 'n'), 0, 0, 0, 0, 0},
         "[4,\"" + std::string(40, 'n') + R"(",0.0,0.0,0.0,0.0,0.0])"},
        {{5, "e", std::string(300, 'n') + "\n", 0, 0, 0, 0, 0},
         "[5,\"" + std::string(300, 'n') + R"(\n",0.0,0.0,0.0,0.0,0.0])"},
        {{3, "c", "ov\"er", 1, 2, 3, 4, 5}, R"([3,"ov\"er",1.0,2.0,3.0,4.0,5.0])"},
        {{9, "", "a\"b\\c\n\x01", 1, 2, 3, 4, 5}, R"([9,"a\"b\\c\n\u0001",1.0,2.0,3.0,4.0,5.0])"},
        {{10, "", "caf\xc3\xa9/", 1, 2, 3, 4, 5}, "[10,\"caf\xc3\xa9/\",1.0,2.0,3.0,4.0,5.0]"},
        {{11, "", "", 1, 2, 3, 4, 5}, R"([11,"",1.0,2.0,3.0,4.0,5.0])"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        const PlayerInfo& p = c.player;
        texts.emplace_back();
        // Appends to the string it is given, so each entry starts from a fresh empty one.
        append_snap_entry(texts.back(), p.pid, p.d, p.x, p.y, p.z, p.yw, p.pt);
        EXPECT_EQ(texts.back(), c.entry);
    }
    // The views are made only after texts has stopped growing. Growth can move the strings, and a
    // short string keeps its characters inside itself, so earlier views would dangle.
    const std::vector<std::string_view> entries(texts.begin(), texts.end());
    std::string joined;
    // Runs up to and including the full list. With n = 0 the list is empty, with n = 1 it has no
    // comma, and from n = 2 on there is one between neighbours.
    for (std::size_t n = 0; n <= std::size(cases); ++n) {
        EXPECT_EQ(snap_text(std::span(entries).first(n)), R"({"t":"snap","p":[)" + joined + "]}")
            << n << " players";
        // Extended after the comparison, so that at the top of each round joined holds exactly the
        // first n entries.
        if (n < std::size(cases)) joined += (n > 0 ? "," : "") + cases[n].entry;
    }
}

TEST(EncodeServerMsg, WelcomePlayers) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::string longest = longest_name();
    struct Case {
        PlayerInfo player;
        std::string text;
    };
    // Unlike a snap entry, a welcome player is an object with keys and includes the name. The long
    // rows test texts that grow when escaped: 400 control bytes become 2400 characters, since each
    // turns into a six-character escape. Names and dimensions are escaped independently, so some
    // rows need it in one, some in both.
    const Case cases[] = {
        {{0, "Ann", "over", 0.0, 64.5, -0.0, 1.57, -0.2},
         R"({"pid":0,"name":"Ann","d":"over","x":0.0,"y":64.5,"z":-0.0,"yw":1.57,"pt":-0.2})"},
        {{4294967295u, "", "", nan, inf, -inf, 1e16, 2.5e-7},
         R"({"pid":4294967295,"name":"","d":"","x":null,"y":null,"z":null,"yw":1e+16,"pt":2.5e-7})"},
        {{2, longest, std::string(32, 'd'), -1234.5678901234567, 1, 2, 3, 4},
         R"({"pid":2,"name":")" + longest + R"(","d":")" + std::string(32, 'd') +
             R"(","x":-1234.5678901234567,"y":1.0,"z":2.0,"yw":3.0,"pt":4.0})"},
        // Long texts, and texts that need escapes.
        {{3, longest + "x", "over", 1, 2, 3, 4, 5},
         R"({"pid":3,"name":")" + longest +
             R"(x","d":"over","x":1.0,"y":2.0,"z":3.0,"yw":4.0,"pt":5.0})"},
        {{4, "Bea", std::string(33, 'd'), 1, 2, 3, 4, 5},
         R"({"pid":4,"name":"Bea","d":")" + std::string(33, 'd') +
             R"(","x":1.0,"y":2.0,"z":3.0,"yw":4.0,"pt":5.0})"},
        {{8, "Cid", std::string(400, '\x01'), 1, 2, 3, 4, 5},
         R"({"pid":8,"name":"Cid","d":")" + repeat(R"(\u0001)", 400) +
             R"(","x":1.0,"y":2.0,"z":3.0,"yw":4.0,"pt":5.0})"},
        {{5, "q\"uote\\", "over", 1, 2, 3, 4, 5},
         R"({"pid":5,"name":"q\"uote\\","d":"over","x":1.0,"y":2.0,"z":3.0,"yw":4.0,"pt":5.0})"},
        {{6, "tab\t", "ne\x01ther", 1, 2, 3, 4, 5},
         R"({"pid":6,"name":"tab\t","d":"ne\u0001ther","x":1.0,"y":2.0,"z":3.0,"yw":4.0,"pt":5.0})"},
        {{7, "caf\xc3\xa9", "a/b", 1, 2, 3, 4, 5},
         "{\"pid\":7,\"name\":\"caf\xc3\xa9\""
         R"(,"d":"a/b","x":1.0,"y":2.0,"z":3.0,"yw":4.0,"pt":5.0})"},
    };
    // No edits text, no drops and no state, so the players are the only part that changes from
    // round to round.
    Welcome welcome{1, 2, 0.5, {}, nullptr, {}, std::nullopt};
    std::string listed;
    for (std::size_t n = 0; n <= std::size(cases); ++n) {
        EXPECT_EQ(encode_server_msg(welcome),
                  R"({"t":"welcome","pid":1,"seed":2,"time":0.5,"players":[)" + listed +
                      R"(],"edits":{},"drops":[],"state":null})")
            << n << " players";
        // The last round has compared the full list, and there is no further case to add.
        if (n == std::size(cases)) break;
        welcome.players.push_back(cases[n].player);
        listed += (n > 0 ? "," : "") + cases[n].text;
    }
}

TEST(EncodeServerMsg, WelcomeEmptyAndWithoutState) {
    // The null edits pointer has to come out as an empty object, while the absent state comes out
    // as null; neither key may be dropped.
    EXPECT_EQ(encode_server_msg(Welcome{5, 123456, 0.05, {}, nullptr, {}, std::nullopt}),
              R"({"t":"welcome","pid":5,"seed":123456,"time":0.05,"players":[],"edits":{},)"
              R"("drops":[],"state":null})");
}

TEST(EncodeServerMsg, WelcomeWithEverything) {
    Welcome w;
    w.pid = 2;
    w.seed = 4294967295u;
    w.time = 0.75;
    w.players = {{0, "ann", "over", 1, 2, 3, 0.5, -0.25},
                 {1, "b\xc3\xa9", "end", -1.5, 0, 0, 0, 0}};
    using Pairs = std::vector<std::pair<std::uint32_t, std::uint16_t>>;
    // Ordered maps, so the text follows the sort order and not the order of insertion: "nether"
    // comes before "over", and "-5,7" before "0,-1" because the minus sign sorts before digits.
    std::map<std::string, std::map<std::string, Pairs>> edits;
    edits["over"]["0,-1"] = {{257, 3}, {258, 0}};
    edits["over"]["-5,7"] = {{4294967295u, 65535}};
    // An entry without any pairs is still written, as an empty array.
    edits["nether"]["1,1"] = {};
    std::string edits_json;
    JsonWriter edits_out(edits_json);
    write_edits(edits_out, edits);
    // The message shares a finished JSON text instead of the maps, so the edits must be written
    // out completely before this copy is taken. The encoder then places that text in the welcome
    // as it is.
    w.edits_json = std::make_shared<const std::string>(edits_json);
    w.drops = {DropInfo{9, "end", 1.5, 2.0, -3.0, 12, 4, 0.25, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt}};
    // The state goes through the Json value, not through as raw text: its keys come out sorted, a
    // before b, and 2.50 comes out as 2.5.
    w.state = parsed_value(R"({"b":1,"a":[2.50,true]})");
    EXPECT_EQ(
        encode_server_msg(w),
        R"({"t":"welcome","pid":2,"seed":4294967295,"time":0.75,"players":[)"
        R"({"pid":0,"name":"ann","d":"over","x":1.0,"y":2.0,"z":3.0,"yw":0.5,"pt":-0.25},)"
        R"({"pid":1,"name":"b)"
        "\xc3\xa9"
        R"(","d":"end","x":-1.5,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0}],)"
        R"("edits":{"nether":{"1,1":[]},"over":{"-5,7":[[4294967295,65535]],"0,-1":[[257,3],[258,0]]}},)"
        R"("drops":[{"gid":9,"d":"end","x":1.5,"y":2.0,"z":-3.0,"item":12,"n":4,"dur":0.25}],)"
        R"("state":{"a":[2.5,true],"b":1}})");
    // A saved state that is itself null is written as null too.
    w.state = Json{};
    EXPECT_TRUE(encode_server_msg(w).ends_with(R"(,"state":null})"));
}

// The text must be valid JSON. An empty result therefore means that read_drop_info refused the
// value, not that the parser did.
std::optional<DropInfo> read_drop(std::string_view text) {
    auto r = parse_json(text);
    EXPECT_TRUE(std::holds_alternative<JsonNode>(r)) << text;
    return read_drop_info(std::get<JsonNode>(r));
}

TEST(ReadDropInfo, RequiredOptionalAndIgnoredKeys) {
    // Whole numbers are accepted for the coordinates, and an absent optional key leaves its field
    // empty.
    const auto bare = read_drop(R"({"gid":1,"d":"over","x":1,"y":2.5,"z":-0,"item":3,"n":4})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, (DropInfo{1, "over", 1, 2.5, -0.0, 3, 4, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt}));
    // Comparing doubles with == holds -0.0 and 0.0 equal, so the check above cannot see a lost
    // sign.
    EXPECT_TRUE(std::signbit(bare->z));

    // The keys stand in reverse order to show that order does not matter. A null vz counts as
    // absent, 3e0 is fine for a double, and unknown keys are passed over, even one holding a gid
    // of the wrong type.
    const auto full = read_drop(
        R"({"pd":5,"vz":null,"vy":3e0,"vx":2,"dur":0.5,"n":65535,"item":0,"z":0,"y":0,"x":0,)"
        R"("d":"end","gid":4294967295,"extra":{"gid":"no"},"born":12})");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (DropInfo{4294967295u, "end", 0, 0, 0, 0, 65535, 0.5, 2, 3, std::nullopt, 5}));

    // The later of two values counts, even after an unreadable one.
    const auto repeated = read_drop(
        R"({"gid":"x","gid":2,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1,"n":2,"dur":1,"dur":null})");
    // The unreadable first gid does no harm because a readable one follows, and the later null
    // clears the dur of 1 read before it.
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->gid, 2u);
    EXPECT_EQ(repeated->n, 2);
    EXPECT_EQ(repeated->dur, std::nullopt);
}

TEST(ReadDropInfo, Unreadable) {
    // Beyond missing keys and wrong types, the rows fix what counts as an integer: 1.0, 1e0 and -0
    // are refused by their spelling, although their values are whole. 4294967296 and 65536 are one
    // past the largest 32-bit and 16-bit values. An optional key may be null but not of a wrong
    // type. In the last row the good n is followed by a string, and since the later value counts,
    // the drop is refused.
    const char* unreadable[] = {
        R"([1,"over",1,1,1,1,1])",
        R"(null)",
        R"({"d":"over","x":1,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":1,"x":1,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":1,"d":"over","y":1,"z":1,"item":1,"n":1})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":1})",
        R"({"gid":1.0,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":-1,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":4294967296,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":1,"d":null,"x":1,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":1,"d":"over","x":null,"y":1,"z":1,"item":1,"n":1})",
        R"({"gid":1,"d":"over","x":1,"y":"1","z":1,"item":1,"n":1})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":65536,"n":1})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1e0})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":1,"n":-0})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1,"dur":"1"})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1,"pd":false})",
        R"({"gid":1,"d":"over","x":1,"y":1,"z":1,"item":1,"n":1,"n":"2"})",
    };
    for (const char* text : unreadable) EXPECT_EQ(read_drop(text), std::nullopt) << text;
}

TEST(DropInfo, WrittenMembersReadBack) {
    // The second drop sets only vy among the optional fields, so a reader or writer that handled
    // the velocity as one block would fail. Its smallest and largest doubles come back equal only
    // if enough digits are written.
    const DropInfo drops[] = {
        {7, "end", 0.1, -0.0, 1e16, 65535, 64, 0.5, 1, 2, 3, 4.25},
        {0, "over\n", 5e-324, 1.7976931348623157e308, -2.5e-7, 0, 0, std::nullopt, std::nullopt,
         -0.0, std::nullopt, std::nullopt},
    };
    for (const auto& drop : drops) {
        std::string text;
        JsonWriter out(text);
        // write_drop_members writes just the keys and values, so that the drop message can put its
        // own "t" in front of them; the braces have to come from the caller.
        out.begin_object();
        write_drop_members(out, drop);
        out.end_object();
        // An empty result compares unequal to any drop, so a failed read fails here as well.
        EXPECT_EQ(read_drop(text), drop) << text;
    }
}

}  // namespace
}  // namespace tessaly
