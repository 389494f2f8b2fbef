// Running a community through the real binary, by `ctl` and by an op's chat:
// timed, network and look-alike bans, mutes and private messages, the
// message of the day, the stop with a warning and the whitelist commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/control_run.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Texts = std::vector<std::string>;

// Returns the text of the refusal. An answer that is not a deny gives "" and a deny whose JSON
// cannot be parsed gives "?", so comparing with an expected refusal fails in both cases instead of
// throwing. A null `pass` picks the join without a password, which is not the same as joining with
// an empty one.
std::string deny_of(WsClient& client, const std::string& name, const char* pass = nullptr) {
    const auto reply = pass ? client.join(name, std::string_view(pass)) : client.join(name);
    if (type_of(reply) != "deny") return "";
    const auto message = parse(*reply);
    return message ? std::string(message->at("msg").as_string()) : "?";
}

// The exact JSON of a sys message, for comparing whole messages. `text` goes in unescaped, so it
// must hold no quote or backslash.
std::string sys(const std::string& text) {
    return R"({"t":"sys","msg":")" + text + R"("})";
}

TEST(Community, ANameBanRefusesItsLookAlikesAndATimedBanEnds) {
    ServerProcess server({.config = R"({"seed":42,"world":""})"});
    ASSERT_EQ(ctl(server, {"ban", "Eve", "griefing"}).out, Texts{"Banned Eve: griefing"});
    // Each entry is the name sent and the form the server's log gives it. Only the zero-width
    // space is escaped in the log; the Cyrillic and fullwidth letters and the combining accent are
    // printed as they are.
    const std::pair<const char*, const char*> alikes[] = {
        {"Ev\u200be", "Ev\\u200be"}, {"\u0415ve", "\u0415ve"}, {"\uff25ve", "\uff25ve"},
        {"Eve\u0301", "Eve\u0301"},  {"EVE", "EVE"},
    };
    for (const auto& [name, shown] : alikes) {
        SCOPED_TRACE(shown);
        WsClient client(server.port());
        EXPECT_EQ(deny_of(client, name), "You are banned from this server. griefing");
        EXPECT_TRUE(server.wait_for_line(Stream::out, [&](const std::string& line) {
            // "EVE" differs from the banned name by case alone, so it is exempt from the hint;
            // each of the other spellings must be logged with the name it resembles.
            return line.starts_with(std::string("[!] Join refused for ") + shown + " from") &&
                   (std::string(name) == "EVE" || line.ends_with("(looks like the banned Eve)"));
        })) << server.transcript();
    }
    {
        // Sharing its first letters with a banned name does not make a name a look-alike.
        WsClient evan(server.port());
        EXPECT_EQ(type_of(evan.join("Evan")), "welcome");
    }

    // A timed ban: the deny says until when; made two seconds, it lifts by itself.
    Ran banned = ctl(server, {"ban", "Bob", "1h", "spam"});
    ASSERT_EQ(banned.out.size(), 1u);
    EXPECT_TRUE(banned.out[0].starts_with("Banned Bob for 1h 00m, until ")) << banned.out[0];
    EXPECT_TRUE(banned.out[0].ends_with(" UTC: spam")) << banned.out[0];
    {
        WsClient bob(server.port());
        const std::string deny = deny_of(bob, "Bob");
        EXPECT_TRUE(deny.starts_with("You are banned from this server. The ban ends ")) << deny;
        EXPECT_TRUE(deny.ends_with(" UTC. spam")) << deny;
    }
    // Two bans give three lines. Eve's ban has no end, so an "until" in the first line belongs to
    // Bob's.
    const Ran listed = ctl(server, {"bans"});
    ASSERT_EQ(listed.out.size(), 3u);
    EXPECT_NE(listed.out[0].find(", until "), std::string::npos) << listed.out[0];
    // The file is written some time after the command is answered, so it is polled. A file not
    // there yet reads as "" and counts as not ready.
    EXPECT_TRUE(wait_until(
        [&] {
            return server.dir()->read("bans.json").value_or("").find("\"until\":") !=
                   std::string::npos;
        },
        10s));
    // Banning a name again replaces its ban: the hour given above becomes two seconds, or the
    // expiry awaited next would not come in time.
    ASSERT_EQ(ctl(server, {"ban", "Bob", "2s"}).code, 0);
    // The join has to wait for this line, since one sent before the ban ends would still be
    // refused.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "Ban expired: Bob", backstop))
        << server.transcript();
    WsClient bob(server.port());
    EXPECT_EQ(type_of(bob.join("Bob")), "welcome");
    // Written by the saver's thread once the ban has gone.
    EXPECT_TRUE(wait_until(
        [&] {
            // The file keeps the ban under the lower-case key, so "Bob" is looked for as "bob",
            // with its quotes.
            return server.dir()->read("bans.json").value_or("").find("\"bob\"") ==
                   std::string::npos;
        },
        10s));
}

TEST(Community, NetworkBansInBothFamilies) {
    ServerProcess server({.config = R"({"seed":42,"world":""})"});
    const auto joins = [&](const char* host) {
        WsClient client(server.port(), {.host = host});
        return type_of(client.join(std::string("P") + host));
    };
    EXPECT_EQ(ctl(server, {"ban-ip", "127.0.0.77/24", "flood"}).out,
              Texts{"Banned 127.0.0.0/24: flood"});
    EXPECT_EQ(joins("127.0.0.1"), "deny");
    // Covers no address used here. It is the ban that has to remain in bans.json once the others
    // have been lifted.
    EXPECT_EQ(ctl(server, {"ban-ip", "10.0.0.0/8"}).code, 0);
    EXPECT_EQ(ctl(server, {"unban", "127.0.0.0/24"}).out, Texts{"Unbanned 127.0.0.0/24"});
    EXPECT_EQ(joins("127.0.0.1"), "welcome");
    // A /32 is one address, banned and lifted by the same text.
    EXPECT_EQ(ctl(server, {"ban-ip", "127.0.0.9/32"}).out, Texts{"Banned 127.0.0.9"});
    const auto joins_from = [&](const char* source) {
        WsClient client(server.port(), {.source = source});
        return type_of(client.join(std::string("F") + source));
    };
    EXPECT_EQ(joins_from("127.0.0.9"), "deny");
    EXPECT_EQ(ctl(server, {"unban", "127.0.0.9/32"}).out, Texts{"Unbanned 127.0.0.9"});
    EXPECT_EQ(joins_from("127.0.0.9"), "welcome");
    EXPECT_TRUE(wait_until(
        [&] {
            return server.dir()
                       ->read("bans.json")
                       .value_or("")
                       .find(R"("networks":{"10.0.0.0/8":)") != std::string::npos;
        },
        10s));
    // Placed after the IPv4 checks so that they run on a host without IPv6 too.
    if (no_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(ctl(server, {"ban-ip", "2001:db8:1::/64"}).code, 0);
    EXPECT_EQ(joins("::1"), "welcome");
    EXPECT_EQ(ctl(server, {"ban-ip", "::/0"}).out, Texts{"Banned ::/0"});
    EXPECT_EQ(joins("::1"), "deny");
    EXPECT_EQ(joins("127.0.0.1"), "welcome");
}

TEST(Community, OpsMutesAndTells) {
    ServerProcess server({.config = R"({"seed":42,"world":"","open":false,"ops":["ann"],)"
                                    R"("whitelist":{"Ann":"a","Bob":"b"}})"});
    // Ann joins first and has pid 0, Bob has pid 1. The config names the op as "ann", yet the
    // player called "Ann" has the rights.
    WsClient ann(server.port()), bob(server.port());
    ASSERT_EQ(type_of(ann.join("Ann", "a")), "welcome");
    ASSERT_EQ(type_of(bob.join("Bob", "b")), "welcome");
    ASSERT_EQ(type_of(ann.next_game()), "pjoin");

    // From anyone else a "/" is only chat.
    bob.send(R"({"t":"chat","msg":"/kick Ann"})");
    EXPECT_EQ(ann.next_of("chat"), R"({"t":"chat","pid":1,"name":"Bob","msg":"/kick Ann"})");

    // One command has three effects, checked in turn: the answer to the op, a log line naming the
    // op with the command less its slash, and a notice to the muted player.
    ann.send(R"({"t":"chat","msg":"/mute Bob 10m spam"})");
    const auto muted = ann.next_of("sys");
    ASSERT_TRUE(muted);
    EXPECT_TRUE(muted->starts_with(R"({"t":"sys","msg":"Muted Bob for 10m 00s, until )")) << *muted;
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[op Ann] mute Bob 10m spam"))
        << server.transcript();
    EXPECT_EQ(bob.next_of("sys"), sys("You are muted for 10m 00s: spam."));

    bob.send(R"({"t":"chat","msg":"hello"})");
    const auto told = bob.next_of("sys");
    ASSERT_TRUE(told);
    // Only the start is compared, because the time left may already have dropped below ten
    // minutes.
    EXPECT_TRUE(told->starts_with(R"({"t":"sys","msg":"You are muted for )")) << *told;
    // Bob's refusal has been received by now, so the server has dealt with his "hello". Had it
    // been relayed, the chat would be among what Ann's sync returns.
    const auto seen = ann.sync();
    ASSERT_TRUE(seen);
    for (const auto& message : *seen) EXPECT_NE(type_of(message), "chat") << message;

    ann.send(R"({"t":"chat","msg":"/stop"})");
    EXPECT_EQ(ann.next_of("sys"), sys("Ops cannot stop the server"));
    ann.send(R"({"t":"chat","msg":"/unmute bob"})");
    EXPECT_EQ(ann.next_of("sys"), sys("Unmuted Bob"));
    bob.send(R"({"t":"chat","msg":"back"})");
    // The first chat Ann gets is "back": what Bob wrote while muted is dropped, not held until the
    // mute is lifted.
    EXPECT_EQ(ann.next_of("chat"), R"({"t":"chat","pid":1,"name":"Bob","msg":"back"})");

    // The arguments after the name are joined by single spaces, so "a" and "word" arrive as "a
    // word".
    const Ran tell = ctl(server, {"tell", "bob", "a", "word"});
    EXPECT_EQ(tell.out, Texts{"[to Bob] a word"});
    EXPECT_EQ(bob.next_of("sys"), sys("a word"));
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[to Bob] a word"));
    // A private message is not shown to anyone else, not even to an op such as Ann.
    const auto others = ann.sync();
    ASSERT_TRUE(others);
    for (const auto& message : *others) EXPECT_NE(type_of(message), "sys") << message;
    EXPECT_EQ(ctl(server, {"tell", "Nobody", "hi"}).code, 1);
    EXPECT_EQ(ctl(server, {"mute", "#999"}).code, 1) << "a pid nobody has is no name to mute";
    const auto logged = server.lines(Stream::out);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "[to Bob] a word"), 1) << "logged once";
}

TEST(Community, TheMessageOfTheDayFollowsTheWelcomeOnlyWhenSet) {
    ServerProcess server({.config = R"({"seed":42,"world":""})"});
    WsClient plain(server.port());
    ASSERT_EQ(type_of(plain.join("Ann")), "welcome");
    // The sync returns what came after the welcome; an empty result shows that without a "motd"
    // nothing is sent.
    const auto after = plain.sync();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty()) << (*after)[0];

    server.dir()->write("server-config.json",
                        R"({"seed":42,"world":"","motd":"Be kind \u2013 no griefing"})");
    ASSERT_EQ(ctl(server, {"reload"}).code, 0);
    WsClient greeted(server.port());
    ASSERT_EQ(type_of(greeted.join("Bob")), "welcome");
    // Takes the very next message rather than the next sys, so the message of the day must follow
    // the welcome directly.
    EXPECT_EQ(greeted.next(), sys("Be kind \u2013 no griefing"));
}

TEST(Community, AStopCountsDownCanBeCancelledAndThenStops) {
    ServerProcess server({.config = R"({"seed":42,"world":""})"});
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    // With no stop under way there is nothing to cancel, and the command fails.
    EXPECT_EQ(ctl(server, {"stop", "cancel"}).code, 1);
    EXPECT_EQ(ctl(server, {"stop", "12", "maintenance"}).code, 0);
    EXPECT_EQ(ann.next_of("sys"), sys("Server stopping in 12 s: maintenance"));
    // After the notice at 12 s the next one comes at 10 s, two seconds later, hence the longer
    // wait.
    EXPECT_EQ(ann.next_of("sys", backstop), sys("Server stopping in 10 s: maintenance"));
    EXPECT_EQ(ctl(server, {"stop", "cancel"}).out, Texts{"Stop cancelled"});
    EXPECT_EQ(ann.next_of("sys"), sys("Server stop cancelled"));

    EXPECT_EQ(ctl(server, {"stop", "3"}).code, 0);
    // Collects notices until none comes for 10 s or the connection ends. The exact list also shows
    // that the cancelled countdown stays silent: one of its notices would end in ": maintenance".
    Texts warned;
    while (auto message = ann.next_of("sys", 10s)) warned.push_back(*message);
    EXPECT_EQ(warned, (Texts{sys("Server stopping in 3 s"), sys("Server stopping in 2 s"),
                             sys("Server stopping in 1 s")}));
    const auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status && status->exited) << server.transcript();
    EXPECT_EQ(status->code, 0);
    EXPECT_TRUE(server.wait_for_line(Stream::out, "Server stopped"));
}

TEST(Community, WhitelistCommandsChangeTheFileAndApplyAtOnce) {
    // The indentation and the "motd" after the whitelist are there to show that a command changes
    // its own entry and leaves the rest of the text alone.
    const std::string before =
        "{\n  \"seed\": 42,\n  \"world\": \"\",\n  \"open\": false,\n"
        "  \"whitelist\": {\n    \"Ann\": \"a\"\n  },\n  \"motd\": \"hi\"\n}\n";
    ServerProcess server({.config = before});
    const auto file = server.dir()->path() / "server-config.json";
    // A mode chosen so that a rewrite of the file which does not carry the permissions over would
    // show.
    std::filesystem::permissions(file, std::filesystem::perms(0640));
    const auto joins = [&](const char* name, const char* pass) {
        WsClient client(server.port());
        return type_of(client.join(name, std::string_view(pass)));
    };
    EXPECT_EQ(joins("Bob", "b"), "deny");

    Ran ran = ctl(server, {"whitelist", "add", "Bob", "b"});
    EXPECT_EQ(ran.code, 0);
    ASSERT_FALSE(ran.out.empty());
    EXPECT_EQ(ran.out[0], "Added Bob to the whitelist in server-config.json");
    // The new entry takes the indentation of the one before it, which gains a comma; every other
    // byte is as it was.
    EXPECT_EQ(server.dir()->read("server-config.json"),
              "{\n  \"seed\": 42,\n  \"world\": \"\",\n  \"open\": false,\n  \"whitelist\": {\n"
              "    \"Ann\": \"a\",\n    \"Bob\": \"b\"\n  },\n  \"motd\": \"hi\"\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Bob gets in with no `reload` in between: the command changes the running server as well as
    // the file.
    EXPECT_EQ(joins("Bob", "b"), "welcome");
    EXPECT_EQ(ctl(server, {"whitelist", "list"}).out,
              (Texts{"  ann", "  bob", "2 names on the whitelist"}));

    EXPECT_EQ(ctl(server, {"whitelist", "password", "bob", "new"}).code, 0);
    EXPECT_EQ(joins("Bob", "b"), "deny");
    EXPECT_EQ(joins("Bob", "new"), "welcome");
    EXPECT_EQ(ctl(server, {"whitelist", "remove", "BOB"}).code, 0);
    // Adding, changing the password and removing leave the file byte for byte as at the start, the
    // comma after Ann's entry gone too.
    EXPECT_EQ(server.dir()->read("server-config.json"), before);
    EXPECT_EQ(joins("Bob", "new"), "deny");
    EXPECT_EQ(ctl(server, {"whitelist", "remove", "Bob"}).code, 1);

    // Changed by hand since the server read it: not overwritten until reloaded.
    const std::string by_hand =
        "{\"seed\":42,\"world\":\"\",\"open\":false,\"whitelist\":{\"Ann\":\"a\"}}";
    server.dir()->write("server-config.json", by_hand);
    ran = ctl(server, {"whitelist", "add", "Cy", "c"});
    EXPECT_EQ(ran.code, 1);
    ASSERT_FALSE(ran.out.empty());
    EXPECT_NE(ran.out[0].find("has changed since the server read it"), std::string::npos)
        << ran.out[0];
    // The refusal must leave the edit made by hand intact; only after the `reload` below does the
    // same command succeed.
    EXPECT_EQ(server.dir()->read("server-config.json"), by_hand);
    ASSERT_EQ(ctl(server, {"reload"}).code, 0);
    EXPECT_EQ(ctl(server, {"whitelist", "add", "Cy", "c"}).code, 0);
    EXPECT_EQ(joins("Cy", "c"), "welcome");

    // An invalid file is not overwritten either.
    server.dir()->write("server-config.json", "{\"open\":false,}");
    // The trailing comma makes this invalid JSON, so the reload fails as well and cannot clear the
    // way for the command that follows.
    EXPECT_EQ(ctl(server, {"reload"}).code, 1);
    ran = ctl(server, {"whitelist", "add", "Dee", "d"});
    EXPECT_EQ(ran.code, 1);
    ASSERT_FALSE(ran.out.empty());
    EXPECT_NE(ran.out[0].find("is not valid JSON ("), std::string::npos) << ran.out[0];
    EXPECT_EQ(server.dir()->read("server-config.json"), "{\"open\":false,}");
}

}  // namespace
}  // namespace tessaly::e2e
