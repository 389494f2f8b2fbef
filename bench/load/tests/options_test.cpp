#include "options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessaly::load {
namespace {

using Args = std::vector<std::string_view>;

std::variant<LoadOptions, HelpRequested, OptionsError> parse(const Args& a) {
    return parse_options(a);
}

TEST(Options, DefaultsAndAFullCommandLine) {
    const auto defaults = std::get<LoadOptions>(parse({}));
    EXPECT_EQ(defaults.endpoint.host, "127.0.0.1");
    EXPECT_EQ(defaults.endpoint.port, "8080");
    EXPECT_FALSE(defaults.password);
    EXPECT_FALSE(defaults.json);
    EXPECT_FALSE(defaults.compression);

    const auto o = std::get<LoadOptions>(parse({"--url",         "ws://localhost:9001/play",
                                                "--players",     "1000",
                                                "--ramp",        "12.5",
                                                "--duration",    "60",
                                                "--threads",     "12",
                                                "--password",    "",
                                                "--name-prefix", "b",
                                                "--pos-hz",      "0",
                                                "--ping-hz",     "2",
                                                "--set-hz",      "0.5",
                                                "--chat-hz",     "1",
                                                "--server-pid",  "4242",
                                                "--json",        "--compression"}));
    EXPECT_EQ(o.url, "ws://localhost:9001/play");
    EXPECT_EQ(o.endpoint.host, "localhost");
    EXPECT_EQ(o.endpoint.port, "9001");
    EXPECT_EQ(o.endpoint.target, "/play");
    EXPECT_EQ(o.players, 1000u);
    EXPECT_DOUBLE_EQ(o.ramp, 12.5);
    EXPECT_DOUBLE_EQ(o.duration_s, 60);
    EXPECT_EQ(o.threads, 12u);
    ASSERT_TRUE(o.password);  // given, though empty: it is sent
    EXPECT_EQ(*o.password, "");
    EXPECT_EQ(player_name(o, 999), "b999");
    EXPECT_DOUBLE_EQ(o.pos_hz, 0);
    EXPECT_DOUBLE_EQ(o.ping_hz, 2);
    EXPECT_DOUBLE_EQ(o.set_hz, 0.5);
    EXPECT_DOUBLE_EQ(o.chat_hz, 1);
    EXPECT_EQ(o.server_pid, 4242);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.compression);
}

TEST(Options, HelpWinsOverEverything) {
    // The bad value "x" comes before --help and still does not turn the result into an error.
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--players", "x", "--help"})));
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--json", "-h"})));
}

TEST(Options, BadArgumentListsAreRefusedWithTheirReason) {
    const struct {
        Args args;
        std::string_view reason;  // a part of the error text
    } cases[] = {
        {{"--players"}, "--players needs a value"},
        {{"--players", "0"}, "--players \"0\""},
        {{"--players", "-3"}, "--players"},
        {{"--players", "2.5"}, "an integer"},
        {{"--players", "10x"}, "--players"},
        {{"--ramp", "0"}, "--ramp"},
        {{"--duration", "nan"}, "--duration"},
        {{"--duration", "inf"}, "--duration"},
        {{"--threads", "0"}, "--threads"},
        {{"--pos-hz", "-1"}, "--pos-hz"},
        {{"--ping-hz", ""}, "--ping-hz"},
        {{"--server-pid", "0"}, "--server-pid"},
        {{"--url", "http://127.0.0.1:8080/"}, "ws://host"},
        {{"--url", "ws://127.0.0.1:0/"}, "--url"},
        {{"--url", "ws://127.0.0.1:65536/"}, "--url"},
        {{"--url", "ws://:8080/"}, "--url"},
        {{"--url", "ws://127.0.0.1:/"}, "--url"},
        {{"--password", "\xff"}, "UTF-8"},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"8080"}, "unknown option"},
        // 16 characters fit, the 17th would be cut by the server and collide.
        {{"--name-prefix", "abcdefghijklmn", "--players", "101"}, "too long"},
        {{"--name-prefix",
          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
          "\u00e9",
          "--players", "11"},
         "too long"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        const auto* e = std::get_if<OptionsError>(&r);
        ASSERT_NE(e, nullptr) << c.args.front();
        EXPECT_NE(e->what.find(c.reason), std::string::npos) << e->what;
    }
}

TEST(Options, NamesUpToSixteenCharactersAreAccepted) {
    const auto ascii = parse({"--name-prefix", "abcdefghijklmn", "--players", "100"});
    ASSERT_TRUE(std::holds_alternative<LoadOptions>(ascii));
    EXPECT_EQ(player_name(std::get<LoadOptions>(ascii), 99), "abcdefghijklmn99");
    // Characters, not bytes: 15 two-byte letters and one digit.
    EXPECT_TRUE(std::holds_alternative<LoadOptions>(
        parse({"--name-prefix",
               "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
               "\u00e9\u00e9",
               "--players", "10"})));
}

TEST(Options, WebSocketAddresses) {
    const struct {
        std::string_view url;
        const char* host;
        const char* port;
        const char* target;
    } cases[] = {
        {"ws://127.0.0.1:8080/", "127.0.0.1", "8080", "/"},
        {"ws://example.test", "example.test", "80", "/"},
        {"ws://h:1/a/b?c=d", "h", "1", "/a/b?c=d"},
        {"ws://[::1]:9000/", "::1", "9000", "/"},
        {"ws://[::1]", "::1", "80", "/"},
    };
    for (const auto& c : cases) {
        const auto u = parse_ws_url(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
    for (std::string_view bad : {"ws://", "ws://[::1/", "ws://[]:80/", "ws://[::1]x/",
                                 "ws://a:b:80/", "wss://127.0.0.1/", "ws://user@host/"}) {
        EXPECT_FALSE(parse_ws_url(bad)) << bad;
    }
}

}  // namespace
}  // namespace tessaly::load
