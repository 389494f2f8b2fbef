// Bans through the real binary: the console's commands, the deny a banned
// join gets, bans.json across a restart, and a bans file that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Texts = std::vector<std::string>;

const std::string config = R"({"seed":42,"world":""})";

// Types one line into the console and returns the first `count` lines of
// its reply; the players' join and leave lines, which may come in between,
// are left out.
std::optional<Texts> type(ServerProcess& server, const std::string& line, std::size_t count = 1) {
    const auto from = server.lines(Stream::out).size();
    if (!server.write_stdin(line + "\n")) return std::nullopt;
    Texts reply;
    for (int i = 0; i < 300; ++i) {
        reply.clear();
        const auto out = server.lines(Stream::out);
        for (std::size_t at = from; at < out.size() && reply.size() < count; ++at)
            if (!out[at].starts_with("[+] ") && !out[at].starts_with("[-] "))
                reply.push_back(out[at]);
        if (reply.size() == count) return reply;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The file once the saver has written `text` into it.
bool file_holds(const TempDir& dir, const std::string& name, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (dir.read(name).value_or("").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string deny(const std::string& text) {
    return R"({"t":"deny","msg":")" + text + R"("})";
}

TEST(Bans, ABanKicksKeepsOutAndOutlivesARestartUntilLifted) {
    auto dir = std::make_shared<TempDir>();
    {
        ServerProcess server({.config = config, .pipe_stdin = true}, dir);
        WsClient ann(server.port());
        ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
        ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Ann (0) connected"));
        EXPECT_EQ(type(server, "ban ann griefing", 2),
                  (Texts{"Banned Ann: griefing", "Kicked Ann (0)"}))
            << server.transcript();
        EXPECT_TRUE(ann.wait_closed()) << "the banned player is kicked";

        WsClient again(server.port());
        EXPECT_EQ(again.join("ANN", "any password"),
                  deny("You are banned from this server. griefing"));
        EXPECT_TRUE(again.wait_closed());
        EXPECT_TRUE(server.wait_for_line(
            Stream::out,
            "[!] Join refused for ANN from 127.0.0.1: You are banned from this server. griefing"))
            << server.transcript();
        ASSERT_TRUE(file_holds(*dir, "bans.json", R"("name":"Ann","reason":"griefing")"))
            << server.transcript();
        struct stat st {};
        ASSERT_EQ(::stat((dir->path() / "bans.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_TRUE(server.write_stdin("stop\n"));
        ASSERT_TRUE(server.wait_exit());
        EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
    }

    ServerProcess server({.config = config, .pipe_stdin = true}, dir);
    {
        WsClient ann(server.port());
        EXPECT_EQ(ann.join("Ann"), deny("You are banned from this server. griefing"))
            << "the ban is read back at start-up";
    }
    // The refusal's own line first, so that it does not land among the reply's.
    ASSERT_TRUE(server.wait_for_line(
        Stream::out,
        "[!] Join refused for Ann from 127.0.0.1: You are banned from this server. griefing"));
    const auto listed = type(server, "bans", 2);
    ASSERT_TRUE(listed) << server.transcript();
    EXPECT_TRUE((*listed)[0].starts_with("  name Ann  20")) << (*listed)[0];
    EXPECT_TRUE((*listed)[0].ends_with("Z  griefing")) << (*listed)[0];
    EXPECT_EQ((*listed)[1], "1 ban");

    EXPECT_EQ(type(server, "unban Ann"), Texts{"Unbanned Ann"});
    WsClient ann(server.port());
    EXPECT_EQ(type_of(ann.join("Ann")), "welcome") << "admitted again";

    // Every player from the address goes, and nobody from it comes back in.
    EXPECT_EQ(type(server, "ban-ip 127.0.0.1 flood", 2),
              (Texts{"Banned 127.0.0.1: flood", "Kicked Ann (0)"}));
    EXPECT_TRUE(ann.wait_closed());
    WsClient bob(server.port());
    EXPECT_EQ(bob.join("Bob"), deny("You are banned from this server. flood"));

    // Asked just before the stop, the change still reaches the file.
    ASSERT_TRUE(server.write_stdin("unban 127.0.0.1\nstop\n"));
    ASSERT_TRUE(server.wait_exit());
    EXPECT_EQ(dir->read("bans.json"), R"({"addresses":{},"names":{}})");
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

TEST(Bans, ABansFileThatCannotBeUsedStopsTheStartWithStatus78) {
    struct Case {
        std::string label;
        std::optional<std::string> bans;  // nothing: a directory stands in its place
        std::string warning;              // how the one line on standard error begins
    };
    const Case cases[] = {
        {"trailing comma", R"({"names":{"ann":{}},})",
         "WARNING: bans.json is not valid JSON (syntax error at line 1 column "},
        {"a reason as a number", R"({"names":{"ann":{"reason":7}}})",
         "WARNING: bans.json is not valid JSON (\"reason\" must be a string"},
        {"a directory", std::nullopt, "WARNING: bans.json could not be read (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto dir = std::make_shared<TempDir>();
        if (c.bans)
            dir->write("bans.json", *c.bans);
        else
            std::filesystem::create_directory(dir->path() / "bans.json");
        ServerProcess s({.config = config, .wait_ready = false}, dir);
        expect_start_refused(s, c.warning);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(s.lines(Stream::out), Texts{"Config loaded: server-config.json"})
            << "no banner, so never listening";
        if (c.bans) {
            EXPECT_EQ(dir->read("bans.json"), c.bans) << "the bans are left as they are";
        }
    }
}

}  // namespace
}  // namespace tessaly::e2e
