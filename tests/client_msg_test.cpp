/*
 * Checks decode_client_msg through tables that pair an input text with the expected outcome.
 * check() hands each text to decoded(), which decodes it and either reports "FAIL" or lets
 * Describe render the message as one line, and that line is compared with the expected string.
 * Because Describe prints the values by their C++ type, a row pins the kind chosen, the field
 * values and whether a number is held as an integer or a double. The tests share no state, so a
 * new rule needs just a new row.
 */
#include "protocol/client_msg.hpp"

#include <gtest/gtest.h>

#include "protocol/json_writer.hpp"

namespace tessaly {
namespace {

using namespace client;

// A readable form of a decoded message: its tag, then each field in order.
struct Describe {
    std::string out;

    void item(const std::string& s) { out += " " + s; }
    // Doubles go through append_number, which writes a whole value with a fraction: "y":64 in a
    // pos shows as 64.0, while the integer overload shows 64. That difference lets a row tell a
    // floating field from an integer one.
    void item(double d) {
        out += " ";
        append_number(out, d);
    }
    // "none" covers a field that was left out as well as one given as null; the two are not told
    // apart here.
    void item(const std::optional<double>& d) {
        if (d)
            item(*d);
        else
            out += " none";
    }
    void item(std::int64_t i) { out += " " + std::to_string(i); }
    void item(bool b) { out += b ? " true" : " false"; }
    void item(const Json& j) {
        out += " ";
        JsonWriter w(out);
        write_json(w, j);
    }

    // The assignment binds tighter than the commas, and the commas run left to right, so out is
    // first reset to the tag and the fields are then appended in the order written.
    void operator()(const Join& m) { out = "join", item(m.name), item(m.pass); }
    void operator()(const Pos& m) {
        out = "pos", item(m.d), item(m.x), item(m.y), item(m.z), item(m.yw), item(m.pt);
    }
    void operator()(const Set& m) {
        // The braces pick the int64 overload. A narrower integer converts equally well to double,
        // int64 and bool, so a bare item(m.x) would be ambiguous; braces also refuse a conversion
        // that could lose digits.
        out = "set", item(m.d), item(std::int64_t{m.x}), item(std::int64_t{m.y}),
        item(std::int64_t{m.z}), item(std::int64_t{m.id});
    }
    void operator()(const Chat& m) { out = "chat", item(m.msg); }
    void operator()(const State& m) { out = "state", item(m.data); }
    void operator()(const Hit& m) {
        out = "hit", item(std::int64_t{m.target}), item(m.dmg), item(m.kx), item(m.kz), item(m.r);
    }
    void operator()(const Died& m) { out = "died", item(std::int64_t{m.by}); }
    void operator()(const Drop& m) {
        out = "drop", item(m.d), item(m.x), item(m.y), item(m.z), item(std::int64_t{m.item}),
        item(std::int64_t{m.n}), item(m.dur), item(m.vx), item(m.vy), item(m.vz), item(m.pd);
    }
    void operator()(const Take& m) { out = "take", item(std::int64_t{m.gid}); }
    void operator()(const Ping& m) { out = "ping", item(m.ts); }
};

// "FAIL" for a decode failure, otherwise the message described.
std::string decoded(std::string_view text) {
    auto r = decode_client_msg(text);
    if (auto* e = std::get_if<DecodeError>(&r)) {
        // A failure has to say something, but the wording is not pinned, so messages can be
        // reworded without touching the tables.
        EXPECT_FALSE(e->what.empty());
        return "FAIL";
    }
    // The visitor is passed as a named object, since the result stays in its out member after
    // std::visit returns.
    Describe d;
    std::visit(d, std::get<ClientMsg>(r));
    return d.out;
}

struct Case {
    const char* text;
    const char* expected;
};

// Case holds C strings, so a text ends at its first zero byte. Input with an embedded zero has to
// be passed to decoded() as a std::string, as DocumentRules does.
void check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

// The state row also pins how free JSON is kept: "b" is given twice and the later value stands,
// keys come out sorted, 2.50 becomes 2.5, 1e2 becomes 100.0 and an integer -0 becomes 0. In the
// drop row "vy":-0 lands in a double, so there the sign survives as -0.0.
TEST(DecodeClientMsg, EveryKindInObjectForm) {
    check({
        {R"({"t":"join","name":"ann","pass":"pw"})", "join ann pw"},
        {R"({"t":"pos","d":"over","x":10.5,"y":64,"z":-3.25,"yw":1.57,"pt":-0.2})",
         "pos over 10.5 64.0 -3.25 1.57 -0.2"},
        {R"({"t":"set","d":"over","x":-1,"y":70,"z":2,"id":65535})", "set over -1 70 2 65535"},
        {R"({"t":"chat","msg":"hi"})", "chat hi"},
        {R"({"t":"state","data":{"b":1,"a":[2.50,true],"b":{"y":1e2,"x":-0}}})",
         R"(state {"a":[2.5,true],"b":{"x":0,"y":100.0}})"},
        {R"({"t":"hit","target":2,"dmg":4,"kx":0.5,"kz":-1,"r":true})", "hit 2 4.0 0.5 -1.0 true"},
        {R"({"t":"died","by":4294967295})", "died 4294967295"},
        {R"({"t":"drop","d":"end","x":1,"y":2,"z":3,"item":5,"n":64,"dur":0.5,"vx":1,"vy":-0,"vz":2e-3,"pd":7})",
         "drop end 1.0 2.0 3.0 5 64 0.5 1.0 -0.0 0.002 7.0"},
        {R"({"t":"take","gid":17})", "take 17"},
        {R"({"t":"ping","ts":5})", "ping 5.0"},
    });
}

// An optional field is not automatically a nullable one. "pass" and "r" may be missing, giving an
// empty string (hence the space that ends "join ann ") and false, yet null fails for both. The
// five trailing fields of drop accept null and absence alike, but still refuse a wrong type such
// as "1". For state, null is a value in its own right, so "data" must be present.
TEST(DecodeClientMsg, DefaultsOfOptionalFields) {
    check({
        {R"({"t":"join","name":"ann"})", "join ann "},
        {R"({"t":"join","name":"ann","pass":null})", "FAIL"},
        {R"({"t":"hit","target":2,"dmg":4,"kx":0,"kz":0})", "hit 2 4.0 0.0 0.0 false"},
        {R"({"t":"hit","target":2,"dmg":4,"kx":0,"kz":0,"r":1})", "FAIL"},
        {R"({"t":"hit","target":2,"dmg":4,"kx":0,"kz":0,"r":null})", "FAIL"},
        {R"({"t":"drop","d":"end","x":0,"y":0,"z":0,"item":5,"n":1,"vx":null})",
         "drop end 0.0 0.0 0.0 5 1 none none none none none"},
        {R"({"t":"drop","d":"end","x":0,"y":0,"z":0,"item":5,"n":1,"dur":null,"pd":1})",
         "drop end 0.0 0.0 0.0 5 1 none none none none 1.0"},
        {R"({"t":"drop","d":"end","x":0,"y":0,"z":0,"item":5,"n":1,"vy":"1"})", "FAIL"},
        {R"({"t":"drop","d":"end","x":null,"y":0,"z":0,"item":5,"n":1})", "FAIL"},
        {R"({"t":"state","data":null})", "state null"},
        {R"({"t":"state"})", "FAIL"},
        {R"({"t":"pos","d":"over","x":1,"y":2,"z":3,"yw":4})", "FAIL"},
        {R"({"t":"drop","d":"end","x":0,"y":0,"z":0,"item":5})", "FAIL"},
    });
}

// Integer fields judge the spelling, not just the value: 3 passes, 3.0 and 3e0 fail. An unsigned
// field refuses -0, whereas the signed x of set reads it as 0. The rows sit on both sides of each
// limit, such as 4294967295 and 4294967296 for gid or 65535 (in the first test) and 65536 for id.
// Double fields take any JSON number here, even an integer past 64 bits, which is rounded to
// 1.8446744073709552e+19.
TEST(DecodeClientMsg, IntegerAndNumberKinds) {
    check({
        {R"({"t":"take","gid":3})", "take 3"},
        {R"({"t":"take","gid":0})", "take 0"},
        {R"({"t":"take","gid":3.0})", "FAIL"},
        {R"({"t":"take","gid":3e0})", "FAIL"},
        {R"({"t":"take","gid":1e3})", "FAIL"},
        {R"({"t":"take","gid":-1})", "FAIL"},
        {R"({"t":"take","gid":-0})", "FAIL"},
        {R"({"t":"take","gid":4294967295})", "take 4294967295"},
        {R"({"t":"take","gid":4294967296})", "FAIL"},
        {R"({"t":"take","gid":18446744073709551616})", "FAIL"},
        {R"({"t":"take","gid":"3"})", "FAIL"},
        {R"({"t":"take","gid":null})", "FAIL"},
        {R"({"t":"take","gid":true})", "FAIL"},
        {R"({"t":"set","d":"over","x":-0,"y":2147483647,"z":-2147483648,"id":0})",
         "set over 0 2147483647 -2147483648 0"},
        {R"({"t":"set","d":"over","x":2147483648,"y":0,"z":0,"id":0})", "FAIL"},
        {R"({"t":"set","d":"over","x":-2147483649,"y":0,"z":0,"id":0})", "FAIL"},
        {R"({"t":"set","d":"over","x":1.5,"y":0,"z":0,"id":0})", "FAIL"},
        {R"({"t":"set","d":"over","x":-1,"y":70,"z":2,"id":65536})", "FAIL"},
        {R"({"t":"set","d":"over","x":-1,"y":70,"z":2,"id":-0})", "FAIL"},
        {R"({"t":"set","d":1,"x":-1,"y":70,"z":2,"id":1})", "FAIL"},
        {R"({"t":"ping","ts":5})", "ping 5.0"},
        {R"({"t":"ping","ts":-0})", "ping -0.0"},
        {R"({"t":"ping","ts":18446744073709551616})", "ping 1.8446744073709552e+19"},
        {R"({"t":"ping","ts":1.5e300})", "ping 1.5e+300"},
        {R"({"t":"ping","ts":null})", "FAIL"},
        {R"({"t":"ping","ts":"5"})", "FAIL"},
        {R"({"t":"chat","msg":null})", "FAIL"},
        {R"({"t":"chat","msg":["hi"]})", "FAIL"},
    });
}

// The repeat rule covers "t" and the fields of the message's own kind: "extra" may come twice, and
// "gid" inside a chat is an unknown key whose type does not matter. A "t" nested in another value
// is no tag, so the second row is a chat and not a ping.
TEST(DecodeClientMsg, TagAndKeyRules) {
    check({
        // Unknown keys are skipped whatever they hold, the tag may stand anywhere.
        {R"({"t":"chat","msg":"hi","extra":[1,{"a":2}]})", "chat hi"},
        {R"({"msg":"hi","x":{"t":"ping"},"t":"chat"})", "chat hi"},
        {R"({"t":"chat","msg":"hi","MSG":null,"gid":"x","extra":1,"extra":2})", "chat hi"},
        {R"({"t":"take","gid":1,"d":"over"})", "take 1"},
        // Field keys are exact and given once.
        {R"({"t":"chat","msg":"a","msg":"b"})", "FAIL"},
        {R"({"t":"chat","msg":"a","msg":5})", "FAIL"},
        {R"({"t":"chat","Msg":"a"})", "FAIL"},
        {R"({"t":"ping","ts":1,"ts":1})", "FAIL"},
        // "t": exactly once, a string, one of the ten tags byte for byte.
        {R"({"t":"Chat","msg":"hi"})", "FAIL"},
        {R"({"t":"chat ","msg":"hi"})", "FAIL"},
        {R"({"t":"","msg":"hi"})", "FAIL"},
        {R"({"msg":"hi"})", "FAIL"},
        {R"({"t":"chat","t":"chat","msg":"hi"})", "FAIL"},
        {R"({"t":"chat","msg":"hi","t":"ping"})", "FAIL"},
        {R"({"t":null,"msg":"hi"})", "FAIL"},
        {R"({"t":["chat"],"msg":"hi"})", "FAIL"},
        {R"({"T":"chat","msg":"hi"})", "FAIL"},
        {R"({})", "FAIL"},
    });
}

TEST(DecodeClientMsg, DocumentRules) {
    // The enclosing object counts as a level: 126 arrays inside it make 127 levels and pass, 127
    // arrays make 128 and fail.
    std::string deep_ok = R"({"t":"state","data":)";
    std::string deep_bad = deep_ok;
    deep_ok += std::string(126, '[') + std::string(126, ']') + "}";
    deep_bad += std::string(127, '[') + std::string(127, ']') + "}";
    // The zero byte is added as a char, because a C string literal converted to std::string would
    // stop in front of it.
    const std::string nul_inside = std::string(R"({"t":"chat","msg":"a)") + '\0' + R"("})";
    const std::string nul_after = std::string(R"({"t":"ping","ts":1})") + '\0';
    EXPECT_EQ(decoded(deep_ok), "state " + std::string(126, '[') + std::string(126, ']'));
    check({
        {deep_bad.c_str(), "FAIL"},
        {" \r\n\t{\"t\":\"ping\",\"ts\":1} \r\n\t", "ping 1.0"},
        {R"({"t":"ping","ts":1} {"t":"ping","ts":2})", "FAIL"},
        {R"({"t":"ping","ts":1}x)", "FAIL"},
        {R"({"t":"ping","ts":1,})", "FAIL"},
        {"", "FAIL"},
        {"   ", "FAIL"},
        {"\"chat\"", "FAIL"},
        {"17", "FAIL"},
        {"null", "FAIL"},
        {"{\"t\":\"chat\",\"msg\":\"\xff\"}", "FAIL"},
        {R"({"t":"chat","msg":"caf\u00e9 \ud83d\ude00"})", "chat caf\xc3\xa9 \xf0\x9f\x98\x80"},
    });
    // These bypass check(), whose C strings would cut the text short. nul_after would then read as
    // a complete ping and decode to "ping 1.0" instead of failing.
    EXPECT_EQ(decoded(nul_inside), "FAIL");
    EXPECT_EQ(decoded(nul_after), "FAIL");
}

// In array form the values follow the tag in field order, so an optional field can be left out
// only from the end, and null holds the place of one in the middle. In drop, null,1,2 after the
// count gives dur none, vx 1.0 and vy 2.0, with vz and pd none. Too few required values or one
// value too many fail, and the type and range rules of the object form still apply.
TEST(DecodeClientMsg, PositionalForm) {
    check({
        {R"(["take",17])", "take 17"},
        {R"(["chat","hi"])", "chat hi"},
        {R"(["chat"])", "FAIL"},
        {R"(["chat","a","b"])", "FAIL"},
        {R"([])", "FAIL"},
        {R"([17])", "FAIL"},
        {R"(["Chat","hi"])", "FAIL"},
        {R"(["join","ann"])", "join ann "},
        {R"(["join","ann",null])", "FAIL"},
        {R"(["hit",2,4,0,0])", "hit 2 4.0 0.0 0.0 false"},
        {R"(["hit",2,4,0,0,true])", "hit 2 4.0 0.0 0.0 true"},
        {R"(["hit",2,4,0])", "FAIL"},
        {R"(["drop","end",0,0,0,5,1])", "drop end 0.0 0.0 0.0 5 1 none none none none none"},
        {R"(["drop","end",0,0,0,5,1,null,1,2])", "drop end 0.0 0.0 0.0 5 1 none 1.0 2.0 none none"},
        {R"(["drop","end",0,0,0,5,1,1,2,3,4,5])", "drop end 0.0 0.0 0.0 5 1 1.0 2.0 3.0 4.0 5.0"},
        {R"(["drop","end",0,0,0,5,1,1,2,3,4,5,6])", "FAIL"},
        {R"(["set","over",-1,70,2,65536])", "FAIL"},
        {R"(["state",{"b":2,"a":1}])", R"(state {"a":1,"b":2})"},
        {R"(["state"])", "FAIL"},
        {R"(["ping",5])", "ping 5.0"},
    });
}

}  // namespace
}  // namespace tessaly
