#include "server/console_commands.hpp"

#include "game/hub.hpp"
#include "hub_test_access.hpp"
#include "recording_outbox.hpp"
#include "protocol/console.hpp"
#include "save_rig.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using testkit::RecordingOutbox;

struct ConsoleFixture : ::testing::Test {
    testkit::SaveRig rig;
    Hub hub{{}, true, 1337};
    std::shared_ptr<RecordingOutbox> ann = std::make_shared<RecordingOutbox>();
    std::shared_ptr<RecordingOutbox> bob = std::make_shared<RecordingOutbox>();
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::from_time_t(1797775387);  // 2026-12-20 14:03:07 UTC

    void SetUp() override { start(std::nullopt); }
    // A fresh hub, saving to `world` when given, with Ann (0) and Bob (1) in
    // it and their outboxes emptied.
    void start(std::optional<fs::path> world) {
        hub = Hub({}, true, 1337, std::move(world));
        rig.attach(hub);
        hub.on_join(client::Join{"Ann", ""}, ann, "127.0.0.1");
        hub.on_join(client::Join{"Bob\x1b[2J", ""}, bob, "127.0.0.1");
        ClientMsg moved = client::Pos{"nether", 1.5, -2.0, 3.25, 0, 0};
        hub.on_message(1, moved, bob);
        ann->take();
        bob->take();
    }
    ConsoleReply run(std::string_view line) {
        return run_console_command(hub, parse_console_command(line), now);
    }
    // The reply, and what was printed by the time the saver has done its part.
    std::pair<ConsoleReply, std::string> run_to_the_end(std::string_view line) {
        ::testing::internal::CaptureStdout();
        auto reply = run(line);
        rig.settle(hub);
        return {std::move(reply), ::testing::internal::GetCapturedStdout()};
    }
    std::string document() { return world_document(hub.world_snapshot()); }
};

TEST(ConsoleParse, NameIsCaseFoldedAndTheArgumentTrimmed) {
    struct Case {
        const char* line;
        const char* name;
        const char* argument;
    } cases[] = {
        {"help", "help", ""},         {"  LIST  ", "list", ""},
        {"say  hello  world ", "say", "hello  world"},
        {"kick\tAnn\r", "kick", "Ann"}, {"", "", ""}, {"   ", "", ""},
    };
    for (const auto& c : cases) {
        auto command = parse_console_command(c.line);
        EXPECT_EQ(command.name, c.name) << c.line;
        EXPECT_EQ(command.argument, c.argument) << c.line;
    }
}

TEST_F(ConsoleFixture, ListShowsEveryPlayerWithEscapedNamesThenACount) {
    auto& players = HubTestAccess::players(hub);
    const auto now = std::chrono::steady_clock::now();
    players.at(0).joined = now - std::chrono::milliseconds(185300);
    players.at(1).address = "2001:db8::7\x1b[2J";
    players.at(1).joined = now - std::chrono::seconds(2 * 3600 + 7 * 60 + 30);
    auto reply = run("list");
    ASSERT_EQ(reply.lines.size(), 3u);
    EXPECT_EQ(reply.lines[0], "  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for 3m 05s");
    EXPECT_EQ(reply.lines[1],
              "  1  Bob\\e[2J  nether  1.5 -2.0 3.25  from 2001:db8::7\\e[2J for 2h 07m");
    EXPECT_EQ(reply.lines[2], "2 players in the game");
}

TEST(ConsoleDuration, SecondsThenMinutesThenHours) {
    const std::pair<long, const char*> cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 00s"},
        {605, "10m 05s"},
        {3599, "59m 59s"},
        {3600, "1h 00m"},
        {3600 * 50 + 61, "50h 01m"},
        {-3, "0s"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(duration_text(std::chrono::seconds(seconds)), text) << seconds;
}

TEST_F(ConsoleFixture, SaySendsOneSysToEveryPlayer) {
    run("say Server restarts at noon");
    for (auto* box : {ann.get(), bob.get()}) {
        ASSERT_EQ(box->texts().size(), 1u);
        EXPECT_EQ(box->texts()[0], R"({"t":"sys","msg":"Server restarts at noon"})");
    }
    EXPECT_EQ(run("say").lines[0], "Usage: say TEXT");
}

TEST_F(ConsoleFixture, KickMatchesTheNameKeyAndEndsOnlyThatConnection) {
    auto reply = run("kick ANN");
    EXPECT_EQ(reply.lines, std::vector<std::string>{"Kicked Ann (0)"});
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(ann->closes(),
              std::vector<std::string>{"close 1008 You were kicked from the server."});
    EXPECT_TRUE(bob->closes().empty());
    // The leave steps belong to the connection: the player stays until then.
    EXPECT_EQ(hub.players().size(), 2u);

    reply = run("kick carol");
    EXPECT_EQ(reply.lines, std::vector<std::string>{"No player named carol is in the game"});
    EXPECT_TRUE(reply.failed);
    reply = run("kick");
    EXPECT_EQ(reply.lines, std::vector<std::string>{"Usage: kick NAME|#PID [REASON]"});
    EXPECT_TRUE(reply.failed);
}

TEST_F(ConsoleFixture, KickTakesANameWithSpacesOrAPidAndThenAReason) {
    struct Case {
        const char* line;
        const char* reply;
        bool bob_kicked;
        const char* close;  // what the kicked player reads; empty when nobody was kicked
    };
    const Case cases[] = {
        {"kick big bob", "Kicked Big Bob (1)", true, "close 1008 You were kicked from the server."},
        {"kick #1   spamming  the chat ", "Kicked Big Bob (1): spamming  the chat", true,
         "close 1008 spamming  the chat"},
        {"kick ann \x1b[2Jrude", "Kicked Ann (0): \\e[2Jrude", false, "close 1008 \x1b[2Jrude"},
        {"kick big bob rude", "No player named big is in the game", false, ""},
        {"kick #7 gone", "No player named #7 is in the game", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ann = std::make_shared<RecordingOutbox>();
        bob = std::make_shared<RecordingOutbox>();
        start(std::nullopt);
        HubTestAccess::players(hub).at(1).name = "Big Bob";  // names may hold spaces
        HubTestAccess::players(hub).at(1).name_key = "big bob";
        const auto reply = run(c.line);
        EXPECT_EQ(reply.lines, std::vector<std::string>{c.reply});
        EXPECT_EQ(reply.failed, std::string_view(c.close).empty());
        auto kicked = c.bob_kicked ? bob : ann;
        auto spared = c.bob_kicked ? ann : bob;
        if (std::string_view(c.close).empty()) {
            EXPECT_TRUE(ann->closes().empty());
            EXPECT_TRUE(bob->closes().empty());
            continue;
        }
        EXPECT_EQ(kicked->closes(), std::vector<std::string>{c.close});
        EXPECT_EQ(kicked->tags(), std::vector<std::string>{"sys"});
        EXPECT_TRUE(spared->closes().empty());
    }
}

TEST_F(ConsoleFixture, UnknownCommandsPointToHelpAndStopIsOnlyFlagged) {
    auto reply = run("teleport ann");
    ASSERT_EQ(reply.lines.size(), 1u);
    EXPECT_NE(reply.lines[0].find("help"), std::string::npos);
    EXPECT_FALSE(reply.stop);
    EXPECT_GE(run("help").lines.size(), 7u);
    EXPECT_TRUE(run("stop").stop);
}

TEST_F(ConsoleFixture, SaveAndBackupWithoutPersistenceSaySo) {
    EXPECT_NE(run("save").lines[0].find("persistence is off"), std::string::npos);
    EXPECT_NE(run("backup").lines[0].find("persistence is off"), std::string::npos);
}

TEST_F(ConsoleFixture, SaveAndBackupWriteTheWorld) {
    auto dir = fs::temp_directory_path() /
               ("tessaly-console-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
    start(dir / "world.json");
    hub.apply_edit("over", 1, 2, 3, 7);

    auto [saved, saved_out] = run_to_the_end("save");
    EXPECT_TRUE(saved.lines.empty());
    EXPECT_EQ(saved_out, "World saved: " + hub.world_path()->string() + "\n");
    EXPECT_FALSE(hub.dirty());

    auto [reply, backup_out] = run_to_the_end("backup");
    auto expected = dir / "world-2026-12-20-140307.json";
    EXPECT_TRUE(reply.lines.empty());
    EXPECT_EQ(backup_out, "Backup written: " + expected.string() + "\n");
    std::ifstream copy(expected), world(*hub.world_path());
    std::stringstream a, b;
    a << copy.rdbuf();
    b << world.rdbuf();
    EXPECT_EQ(a.str(), b.str());
    EXPECT_EQ(a.str(), document());
    fs::remove_all(dir);
}

TEST(ConsoleSafe, EscapesControlsFormatCharactersAndSeparatorsOnly) {
    struct Case {
        const char* what;
        std::string text, shown;
    };
    const std::vector<Case> cases = {
        {"printable text", "Zoë 日本 🙂 a b", "Zoë 日本 🙂 a b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"C0 and DEL", "\x1b[2J\n\r\t\x07\x7f", "\\e[2J\\n\\r\\t\\u0007\\u007f"},
        {"C1 CSI",
         "\xc2\x9b"
         "31m",
         "\\u009b31m"},
        {"bidi embeddings and overrides", "\u202a\u202b\u202c\u202d\u202e",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"bidi isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"a name that reverses the line", "Eve\u202e) detcennocsid",
         "Eve\\u202e) detcennocsid"},
        {"zero-width and direction marks", "\u200b\u200c\u200d\u200e\u200f",
         "\\u200b\\u200c\\u200d\\u200e\\u200f"},
        {"line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
        {"other format characters", "\ufeff\u061c\u180e\u00ad\u2060",
         "\\ufeff\\u061c\\u180e\\u00ad\\u2060"},
        {"beyond the first plane", "\U000e0001x", "\\U000e0001x"},
        {"spaces stay", "\u00a0\u200a\u3000", "\u00a0\u200a\u3000"},
        {"bytes that are not UTF-8 pass",
         "\xff"
         "a\xed\xa0\x80",
         "\xff"
         "a\xed\xa0\x80"},
        {"a truncated sequence before a control", "\xe2\x80\x1b\xc2\x85",
         "\xe2\x80\\e\\u0085"},
    };
    for (const auto& c : cases) EXPECT_EQ(console_safe(c.text), c.shown) << c.what;
}

TEST_F(ConsoleFixture, BackupsInTheSameSecondEachGetTheirOwnFile) {
    auto dir = fs::temp_directory_path() /
               ("tessaly-console-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
    start(dir / "world.json");
    // Asked one after the other, written later: each holds the world of its moment.
    std::vector<std::string> copies;
    std::string expected_lines;
    ::testing::internal::CaptureStdout();
    for (int n = 0; n < 3; ++n) {
        hub.apply_edit("over", n, 2, 3, 7);
        EXPECT_TRUE(run("backup").lines.empty());
        copies.push_back(document());
        const std::string suffix = n == 0 ? "" : "-" + std::to_string(n + 1);
        const auto name = "world-2026-12-20-140307" + suffix + ".json";
        expected_lines += "Backup written: " + (dir / name).string() + "\n";
    }
    rig.settle(hub);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_lines);
    for (int n = 0; n < 3; ++n) {
        const std::string suffix = n == 0 ? "" : "-" + std::to_string(n + 1);
        std::ifstream copy(dir / ("world-2026-12-20-140307" + suffix + ".json"));
        std::stringstream text;
        text << copy.rdbuf();
        EXPECT_EQ(text.str(), copies[n]) << "a backup was overwritten";
    }
    fs::remove_all(dir);
}

TEST_F(ConsoleFixture, AFailedSaveLeavesOnlyItsWarning) {
    start(fs::temp_directory_path() / "tessaly-console-missing" / "no" / "world.json");
    hub.apply_edit("over", 1, 2, 3, 7);
    ::testing::internal::CaptureStderr();
    auto [reply, printed] = run_to_the_end("save");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reply.lines.empty()) << reply.lines[0];
    EXPECT_EQ(printed, "");
    EXPECT_EQ(warnings.rfind("WARNING: World could not be saved (", 0), 0u) << warnings;
    EXPECT_TRUE(hub.dirty());
}

}  // namespace
}  // namespace tessaly
