// What an operator relies on through the real binary: the player limit of
// the configuration, and the log of what happens in the game.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Texts = std::vector<std::string>;

// The limit counts joined players, not connections: all three clients connect to a server for two,
// and only the third join is refused.
TEST(MaxPlayers, AJoinBeyondTheLimitIsDeniedUntilAPlaceIsFree) {
    ServerProcess server({.config = R"({"seed":42,"world":"","max_players":2})"});
    WsClient ann(server.port()), bob(server.port()), cy(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    EXPECT_EQ(cy.join("Cy"), R"({"t":"deny","msg":"The server is full."})");
    // The server closes the connection after the refusal, so the later try needs a new client.
    EXPECT_TRUE(cy.wait_closed());
    EXPECT_TRUE(server.wait_for_line(Stream::out,
                                     "[!] Join refused for Cy from 127.0.0.1: The server is full."))
        << server.transcript();

    bob.close();
    // The place is free only once the server has noticed the close; joining earlier could be
    // refused again. Bob joined second, hence pid 1.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[-] Player Bob (1) disconnected"));
    WsClient again(server.port());
    EXPECT_EQ(type_of(again.join("Cy")), "welcome");
}

// Chat and refused joins are on the console; deaths reach the players only.
TEST(Log, ChatAndRefusedJoinsAreOnTheConsoleEscaped) {
    ServerProcess server(
        {.config = R"({"seed":42,"world":"","whitelist":{"Ann":"pw","Eve":"x"},"open":false})"});
    WsClient ann(server.port()), eve(server.port());
    ASSERT_EQ(type_of(ann.join("Ann", "pw")), "welcome");
    ASSERT_EQ(type_of(eve.join("Eve", "x")), "welcome");
    ASSERT_EQ(type_of(ann.next_game()), "pjoin");

    // The JSON escape stands for the ESC character, which a terminal would obey. The console line
    // must show it as a visible \e.
    ann.send(R"({"t":"chat","msg":"hello \u001b[2J world"})");
    ASSERT_EQ(type_of(eve.next_game()), "chat");
    // by is the pid of the killer: 0 is Ann, who joined first.
    eve.send(R"({"t":"died","by":0})");
    ASSERT_EQ(ann.next_of("sys"), R"({"t":"sys","msg":")"
                                  "\u2694"
                                  R"( Eve was slain by Ann"})");
    {
        WsClient stranger(server.port());
        EXPECT_EQ(type_of(stranger.join("Mallory\u202e")), "deny");
    }
    const std::string refused =
        "[!] Join refused for Mallory\\u202e from 127.0.0.1: You are not on this server's "
        "whitelist.";
    // The refusal is the last thing to happen, so once its line is there the copy taken below also
    // holds the earlier ones.
    ASSERT_TRUE(server.wait_for_line(Stream::out, refused)) << server.transcript();

    const auto out = server.lines(Stream::out);
    // Gives the line's index, or out.size() when it is absent. An index below the size therefore
    // means present, and one equal to it means absent.
    const auto at = [&](const std::string& line) {
        return std::find(out.begin(), out.end(), line) - out.begin();
    };
    // With the next check this proves both lines present and in order: the chat comes before the
    // refusal, and the refusal was found.
    EXPECT_LT(at("<Ann> hello \\e[2J world"), at(refused)) << server.transcript();
    EXPECT_LT(at(refused), static_cast<std::ptrdiff_t>(out.size()));
    EXPECT_EQ(at("\u2694 Eve was slain by Ann"), static_cast<std::ptrdiff_t>(out.size()))
        << server.transcript();
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

}  // namespace
}  // namespace tessaly::e2e
