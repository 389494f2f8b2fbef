// Admission, the welcome, join and leave between players, and the save when
// the last one leaves, over real connections.
#include <gtest/gtest.h>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Texts = std::vector<std::string>;

// The three listed names serve different checks: Alice has a lower-case password, Bob joins
// without sending one, and Carol's capital S lets a test send the same word in the wrong case.
// Naming world.json turns saving on, which the last test needs.
const std::string whitelist_config =
    R"({"seed":42,"world":"world.json","whitelist":{"Alice":"pw","Bob":"","Carol":"Secret"}})";
const std::string not_listed = R"({"t":"deny","msg":"You are not on this server's whitelist."})";
const std::string wrong_password =
    R"({"t":"deny","msg":"Wrong password (set in the server's server-config.json)."})";
const std::string already_playing = R"({"t":"deny","msg":"This name is already playing."})";

// Builds the whole expected welcome, so a test compares complete text and an extra, missing or
// reordered field fails. The time varies from run to run, so received text must first go through
// mask_number, which leaves the # seen here. Edits and drops are fixed as empty, so this fits just
// a world nobody has changed.
std::string welcome(std::uint32_t pid, const std::string& players,
                    const std::string& state = "null") {
    return R"({"t":"welcome","pid":)" + std::to_string(pid) + R"(,"seed":42,"time":#,"players":)" +
           players + R"(,"edits":{},"drops":[],"state":)" + state + "}";
}

// One entry of the welcome's player list, for somebody who has joined but not yet sent a position:
// all coordinates and angles are zero and the dimension is "over".
std::string at_spawn(std::uint32_t pid, const std::string& name) {
    return R"({"pid":)" + std::to_string(pid) + R"(,"name":)" + json_string(name) +
           R"(,"d":"over","x":0.0,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0})";
}

// The test framework constructs a new fixture for each test, so each one starts its own server
// with an unchanged world, and pids count from 0 again. The exact pids in the expected texts rely
// on this.
class Session : public ::testing::Test {
protected:
    std::optional<std::size_t> out_line(const std::string& text, Millis timeout = 3s) {
        return server.wait_for_line(Stream::out, text, timeout);
    }
    ServerProcess server{{.config = whitelist_config}};
};

// A pass of nullopt leaves the "pass" key out of the join altogether, which is a different message
// from one carrying a wrong password.
struct DenyCase {
    std::string label;
    std::string name;
    std::optional<std::string> pass;
    std::string deny;
};

TEST_F(Session, DeniesWithOneMessageThenCloses) {
    // Alice stays connected for the whole test: she holds the name that the last case asks for,
    // and she is the witness that no denied join was announced.
    WsClient alice(server.port());
    ASSERT_EQ(mask_number(alice.join("Alice", "pw").value_or(""), "time"), welcome(0, "[]"));
    const std::vector<DenyCase> cases = {
        {"not listed", "Mallory", "pw", not_listed},
        {"password differing in case", "Carol", "secret", wrong_password},
        {"password missing", "Carol", std::nullopt, wrong_password},
        {"name in use, other case", "ALICE", "pw", already_playing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WsClient w(server.port());
        // What follows the join is never read.
        w.send(R"({"t":"join","name":)" + json_string(c.name) +
               (c.pass ? R"(,"pass":)" + json_string(*c.pass) : "") + "}");
        // Sent before the deny is read. If the server still handled messages after denying, a pong
        // would follow and the check for exactly one message would fail.
        w.send(R"({"t":"ping","ts":1})");
        EXPECT_EQ(w.next(), c.deny);
        EXPECT_TRUE(w.wait_closed()) << "the connection closes after a deny";
        EXPECT_EQ(w.next(0ms), std::nullopt) << "exactly one message";
    }
    EXPECT_EQ(alice.sync(), Texts{}) << "denied players are never announced";
    // An empty password admits a join without "pass"; the denials used no pid.
    WsClient bob(server.port());
    // Alice took pid 0 and four joins were denied in between, so pid 1 for Bob shows that a denial
    // does not use up a number.
    ASSERT_EQ(mask_number(bob.join("Bob").value_or(""), "time"),
              welcome(1, "[" + at_spawn(0, "Alice") + "]"));
    EXPECT_TRUE(out_line("[+] Player Bob (1) connected"));
}

TEST_F(Session, BeforeJoiningOnlyPingIsAnswered) {
    WsClient c(server.port());
    c.send(R"({"t":"ping","ts":250})");
    // The echoed number comes back as a floating-point value: 250 returns as 250.0, and further
    // down 1e16 returns as 1e+16.
    EXPECT_EQ(c.next(), R"({"t":"pong","ts":250.0})");
    // Not admitted: nothing of this may reach the game.
    c.send(R"({"t":"set","d":"over","x":1,"y":10,"z":1,"id":3})");
    c.send(R"({"t":"chat","msg":"hello"})");
    c.send(R"({"t":"state","data":{"hp":1}})");
    c.send(R"({"t":"drop","d":"over","x":0,"y":5,"z":0,"item":1,"n":1})");
    c.send("not json at all");
    c.send(R"({"t":"ping","ts":1e16})");
    // The five messages before this ping would each have been answered ahead of it, so receiving
    // its pong next shows that they got no reply. Whether they had a silent effect is checked by
    // the welcome at the end.
    EXPECT_EQ(c.next(), R"({"t":"pong","ts":1e+16})");
    EXPECT_EQ(c.sync(), Texts{});
    auto w = c.join("Alice", "pw");
    ASSERT_TRUE(w);
    EXPECT_EQ(mask_number(*w, "time"), welcome(0, "[]")) << "no edit, drop or state was recorded";
}

TEST_F(Session, WhatDoesNotDecodeIsIgnoredAndTheConnectionGoesOn) {
    WsClient alice(server.port());
    ASSERT_EQ(type_of(alice.join("Alice", "pw")), "welcome");
    WsClient bob(server.port());
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    // Takes Bob's arrival off Alice's queue. Left there, it would turn up in the first sync below
    // and break the comparison with an empty list.
    ASSERT_TRUE(alice.next_of("pjoin"));

    alice.send_binary(R"({"t":"chat","msg":"binary"})");
    alice.send_ws_ping();
    // In order: empty text, an unclosed object, an empty array, null, a type in the wrong case, a
    // repeated key, a gid written as a fraction, and two values in one message. None may be
    // relayed, answered or end the connection.
    for (const char* text :
         {"", "{", "[]", "null", R"({"t":"Chat","msg":"x"})", R"({"t":"chat","msg":"a","msg":"b"})",
          R"({"t":"take","gid":3.0})", R"({"t":"ping","ts":1} {"t":"ping","ts":2})"})
        alice.send(text);
    EXPECT_EQ(alice.sync(), Texts{});
    EXPECT_EQ(bob.sync(), Texts{});
    // Still in the game: the positional form of a message is understood.
    alice.send(R"(["chat","still here"])");
    const Texts chat = {R"({"t":"chat","pid":0,"name":"Alice","msg":"still here"})"};
    // The sender receives her own chat line too, in the same named form as Bob, although she sent
    // it as an array.
    EXPECT_EQ(alice.sync(), chat);
    EXPECT_EQ(bob.sync(), chat);
}

TEST_F(Session, ASecondJoinIsIgnored) {
    WsClient alice(server.port());
    ASSERT_EQ(type_of(alice.join("Alice", "pw")), "welcome");
    WsClient bob(server.port());
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    ASSERT_EQ(alice.next_game(), R"({"t":"pjoin","pid":1,"name":"Bob"})");

    // Both joins carry valid credentials, one for a free name and one for her own, so it is the
    // earlier join that makes them ignored. Even the name already in play brings no deny here,
    // unlike on a new connection.
    alice.send(R"({"t":"join","name":"Carol","pass":"Secret"})");
    alice.send(R"({"t":"join","name":"Alice","pass":"pw"})");
    EXPECT_EQ(alice.sync(), Texts{});
    EXPECT_EQ(bob.sync(), Texts{}) << "nobody new was announced";
    EXPECT_FALSE(alice.closed());
    // Carol's name is still free.
    WsClient carol(server.port());
    EXPECT_EQ(type_of(carol.join("Carol", "Secret")), "welcome");
}

TEST_F(Session, PlayersSeeEachOtherComeAndGo) {
    WsClient alice(server.port());
    ASSERT_EQ(mask_number(alice.join("Alice", "pw").value_or(""), "time"), welcome(0, "[]"));
    EXPECT_TRUE(out_line("[+] Player Alice (0) connected"));

    // Held by pointer so that this client can be destroyed in mid-test, before the same name joins
    // again.
    auto bob = std::make_unique<WsClient>(server.port());
    ASSERT_EQ(mask_number(bob->join("Bob").value_or(""), "time"),
              welcome(1, "[" + at_spawn(0, "Alice") + "]"));
    EXPECT_EQ(alice.next_game(), R"({"t":"pjoin","pid":1,"name":"Bob"})");
    EXPECT_EQ(bob->sync(), Texts{}) << "no pjoin for oneself";
    EXPECT_TRUE(out_line("[+] Player Bob (1) connected"));

    bob->close();
    EXPECT_EQ(alice.next_game(), R"({"t":"pleave","pid":1})");
    // The leave must be seen before the name is used again; a join that overtook it would be
    // denied as already playing.
    EXPECT_TRUE(out_line("[-] Player Bob (1) disconnected"));
    bob.reset();

    // The name is free again once its connection has gone; a new pid.
    WsClient bob_again(server.port());
    // The lower-case spelling is admitted for the listed Bob and announced as typed. The pid is 2,
    // since the 1 that was freed is not handed out again.
    ASSERT_EQ(mask_number(bob_again.join("bob").value_or(""), "time"),
              welcome(2, "[" + at_spawn(0, "Alice") + "]"));
    EXPECT_EQ(alice.next_game(), R"({"t":"pjoin","pid":2,"name":"bob"})");
}

TEST_F(Session, ADroppedConnectionStillLeaves) {
    WsClient alice(server.port());
    ASSERT_EQ(type_of(alice.join("Alice", "pw")), "welcome");
    WsClient bob(server.port());
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    ASSERT_TRUE(alice.next_of("pjoin"));

    // Ends the connection without the closing handshake that close() performs. The others must see
    // the same leave, and the name must become free just the same.
    bob.drop();
    EXPECT_EQ(alice.next_game(), R"({"t":"pleave","pid":1})");
    EXPECT_TRUE(out_line("[-] Player Bob (1) disconnected"));
    WsClient again(server.port());
    EXPECT_EQ(type_of(again.join("Bob")), "welcome");
}

TEST_F(Session, LastLeaveSavesOnlyWhatChanged) {
    {
        // This first visit changes nothing but does use pid 0, which is why Alice is 1 and Bob is
        // 2 in the second half.
        WsClient alice(server.port());
        ASSERT_EQ(type_of(alice.join("Alice", "pw")), "welcome");
        alice.close();
        ASSERT_TRUE(out_line("[-] Player Alice (0) disconnected"));
    }
    // The save would come right behind the leave line, in the same turn.
    EXPECT_FALSE(out_line("World saved: world.json", 500ms)) << "nothing had changed";
    EXPECT_FALSE(server.dir()->exists("world.json"));

    WsClient alice(server.port());
    ASSERT_EQ(type_of(alice.join("Alice", "pw")), "welcome");
    WsClient bob(server.port());
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    ASSERT_TRUE(alice.next_of("pjoin"));
    alice.send(R"({"t":"set","d":"over","x":2,"y":17,"z":-1,"id":0})");
    // Waits until the server has handled the edit, so that closing cannot race it, and also shows
    // that an edit is not echoed to its sender.
    ASSERT_EQ(alice.sync(), Texts{});
    alice.close();
    ASSERT_TRUE(out_line("[-] Player Alice (1) disconnected"));
    EXPECT_FALSE(out_line("World saved: world.json", 300ms)) << "Bob is still in";

    bob.close();
    ASSERT_TRUE(out_line("[-] Player Bob (2) disconnected"));
    ASSERT_TRUE(out_line("World saved: world.json")) << server.transcript();
    auto file = server.dir()->read("world.json");
    ASSERT_TRUE(file);
    // The edit at x 2, y 17, z -1 falls in chunk "0,-1", where its local z is 15. Its index is 17
    // * 256 + 15 * 16 + 2 = 4594. The id 0 is stored like another id, not left out.
    EXPECT_EQ(mask_number(*file, "time"),
              R"({"drops":[],"edits":{"over":{"0,-1":[[4594,0]]}},"format":"tessaly-world",)"
              R"("seed":42,"states":{},"time":#,"version":1})");
}

}  // namespace
}  // namespace tessaly::e2e
