/*
 * Exercises the server console from the typed line to its effects: how a line is parsed, what the
 * reply says, what players receive, and what reaches stdout, stderr and the disk. The fixture
 * holds a live hub with two players whose outboxes record their traffic, and each command runs
 * against it at one fixed time. Saves, backups and ban writes finish only when the rig settles the
 * hub, so a test must settle before it looks at files or at the printed outcome. Starting again
 * replaces the hub and rejoins both players, which lets table-driven tests give each case a clean
 * state. Parsing, duration text, escaping and the manual page are checked without a hub.
 */
#include "server/console_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "hub_test_access.hpp"
#include "protocol/console.hpp"
#include "recording_outbox.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using testkit::RecordingOutbox;
using testkit::TempDir;

// The rig is declared before the hub and so is destroyed after it. The hub built here is only a
// placeholder, since SetUp replaces it before any test body runs.
struct ConsoleFixture : ::testing::Test {
    testkit::SaveRig rig;
    Hub hub{{}, true, 1337};
    std::shared_ptr<RecordingOutbox> ann = std::make_shared<RecordingOutbox>();
    std::shared_ptr<RecordingOutbox> bob = std::make_shared<RecordingOutbox>();
    // Backup file names and ban times come from this value, which is why tests can expect
    // "world-2026-12-20-140307.json" and "2026-12-20T14:03:07Z" literally.
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::from_time_t(1797775387);  // 2026-12-20 14:03:07 UTC

    void SetUp() override { start(std::nullopt); }
    // A fresh hub, saving to `world` when given, with Ann (0) and Bob (1) in
    // it and their outboxes emptied.
    void start(std::optional<fs::path> world) {
        hub = Hub({}, true, 1337, std::move(world));
        // Attached again on each start, because the assignment above has just replaced the state
        // of the hub the rig was attached to.
        rig.attach(hub);
        hub.on_join(client::Join{"Ann", ""}, ann, "127.0.0.1");
        // The name carries a raw terminal escape and the hub keeps it as sent, so any reply that
        // names Bob also checks the escaping: it must read Bob\e[2J.
        hub.on_join(client::Join{"Bob\x1b[2J", ""}, bob, "127.0.0.1");
        // Gives Bob a dimension and a position that differ from Ann's starting "over 0.0 0.0 0.0",
        // so the list test can tell the two rows apart.
        ClientMsg moved = client::Pos{"nether", 1.5, -2.0, 3.25, 0, 0};
        hub.on_message(1, moved, bob);
        // Joining and moving produce traffic of their own. Without emptying the outboxes, a test
        // that counts messages, such as the one for say, would count that too.
        ann->take();
        bob->take();
    }
    // Passes no later callback, so the outcome of a save or backup is printed to stdout instead of
    // being handed to the caller.
    ConsoleReply run(std::string_view line) {
        return run_console_command(hub, parse_console_command(line), now);
    }
    // The reply, and what was printed by the time the saver has done its part.
    std::pair<ConsoleReply, std::string> run_to_the_end(std::string_view line) {
        ::testing::internal::CaptureStdout();
        // The capture starts before the command, so text printed at once and text printed while
        // settling both count. GoogleTest allows one stdout capture at a time, so a caller must
        // not hold its own; a stderr capture around this call is fine.
        auto reply = run(line);
        rig.settle(hub);
        return {std::move(reply), ::testing::internal::GetCapturedStdout()};
    }
    // The live world as it would be written now, for comparing byte for byte with files on disk.
    std::string document() { return world_document(hub.world_snapshot()); }
};

// Only the command name is folded; the argument keeps its case and its inner spacing.
// "kick\tAnn\r" splits at the tab and loses the carriage return, so a line ending in CRLF gives
// the same "Ann".
TEST(ConsoleParse, NameIsCaseFoldedAndTheArgumentTrimmed) {
    struct Case {
        const char* line;
        const char* name;
        const char* argument;
    } cases[] = {
        {"help", "help", ""},
        {"  LIST  ", "list", ""},
        {"say  hello  world ", "say", "hello  world"},
        {"kick\tAnn\r", "kick", "Ann"},
        {"", "", ""},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
        auto command = parse_console_command(c.line);
        EXPECT_EQ(command.name, c.name) << c.line;
        EXPECT_EQ(command.argument, c.argument) << c.line;
    }
}

TEST_F(ConsoleFixture, ListShowsEveryPlayerWithEscapedNamesThenACount) {
    auto& players = HubTestAccess::players(hub);
    // Hides the fixture's now on purpose of type: join times are steady clock points, which the
    // fixed system time cannot be compared with.
    const auto now = std::chrono::steady_clock::now();
    // 185.3 s counts as 185 whole seconds and reads 3m 05s. It still does when the command runs a
    // little later, as long as the total stays below 186 s.
    players.at(0).joined = now - std::chrono::milliseconds(185300);
    players.at(1).address = "2001:db8::7\x1b[2J";
    // 7650 s is 2 h, 7 min and 30 s; the seconds are dropped once hours are shown, giving 2h 07m.
    players.at(1).joined = now - std::chrono::seconds(2 * 3600 + 7 * 60 + 30);
    auto reply = run("list");
    ASSERT_EQ(reply.lines.size(), 3u);
    EXPECT_EQ(reply.lines[0], "  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for 3m 05s");
    EXPECT_EQ(reply.lines[1],
              "  1  Bob\\e[2J  nether  1.5 -2.0 3.25  from 2001:db8::7\\e[2J for 2h 07m");
    EXPECT_EQ(reply.lines[2], "2 players in the game");
}

// At most two units are shown, the smaller one padded to two digits and the rest cut off, not
// rounded: 3600 * 23 + 61 is 23 h, 1 min and 1 s and reads 23h 01m. From a day on the units are
// days and hours, and a negative time reads 0s.
TEST(ConsoleDuration, SecondsThenMinutesThenHours) {
    const std::pair<long, const char*> cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 00s"},
        {605, "10m 05s"},
        {3599, "59m 59s"},
        {3600, "1h 00m"},
        {3600 * 23 + 61, "23h 01m"},
        {86400 * 3 + 7200 + 5, "3d 02h"},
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

// The match ignores case, yet the reply spells the name as the player joined with it.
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

// The whole argument is tried as a player's name first; failing that, the first word or #PID is
// the target and the rest is the reason. So "big bob" finds Big Bob, while "big bob rude" looks
// for "big" and finds nobody.
TEST_F(ConsoleFixture, KickTakesANameWithSpacesOrAPidAndThenAReason) {
    struct Case {
        const char* line;
        const char* reply;
        bool bob_kicked;
        const char* close;  // what the kicked player reads; empty when nobody was kicked
    };
    // The reason loses its outer spaces but keeps the inner ones. The player's close text carries
    // it raw, escape byte included, while the console line shows the same byte as \e.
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
        // New outboxes for each case, so that closes recorded for an earlier case cannot count
        // here.
        ann = std::make_shared<RecordingOutbox>();
        bob = std::make_shared<RecordingOutbox>();
        start(std::nullopt);
        HubTestAccess::players(hub).at(1).name = "Big Bob";  // names may hold spaces
        // Has to be set along with the name, since this write goes round the join: the lookup uses
        // the key and the reply shows the name.
        HubTestAccess::players(hub).at(1).name_key = "big bob";
        const auto reply = run(c.line);
        EXPECT_EQ(reply.lines, std::vector<std::string>{c.reply});
        // An empty close text marks the cases in which nobody is kicked, and those are the ones
        // that must report failure.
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
    // Running stop only sets a flag in the reply; acting on it is left to whoever called.
    EXPECT_TRUE(run("stop").stop);
}

// The text of a man(7) font macro line such as `.BI kick " NAME" \fR|\fB# PID`:
// its arguments joined, fonts dropped.
std::string man_text(std::string_view line) {
    // Drops the macro name up to the first space. The min matters for a line without a space: find
    // then returns npos, and removing more than the size is undefined, so the whole line is
    // dropped instead.
    line.remove_prefix(std::min(line.find(' '), line.size()));
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // Spaces count only inside quotes; outside they separate macro arguments, which the
            // empty branch below joins by skipping them. The example above comes out as kick
            // NAME|#PID.
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == 'f') {
            // Skips the f and the font letter; the loop's own step then moves past the letter.
            // This handles one-letter fonts such as \fR.
            i += 2;
        } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
            // An escaped hyphen in the page must become a plain one, or a name like ban-ip would
            // not equal the usage text in the table.
            out += '-';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

TEST(ConsoleTable, TheManualPageListsEveryFormOfEveryCommand) {
    std::ifstream page(TESSALY_MAN_PAGE);
    ASSERT_TRUE(page) << TESSALY_MAN_PAGE;
    std::vector<std::string> listed;
    bool in_section = false;
    bool heading = false;
    for (std::string line; std::getline(page, line);) {
        // Each section heading decides afresh, so the next .SH after the console section ends the
        // collecting.
        if (line.starts_with(".SH")) in_section = line == ".SH CONSOLE COMMANDS";
        if (!in_section) continue;
        if (heading) listed.push_back(man_text(line));
        // Set after the test above, so a .TP line is not collected itself but makes the line that
        // follows it count as a heading.
        heading = line == ".TP";
    }
    std::vector<std::string> forms;
    std::vector<std::string_view> names;
    for (const auto& entry : console_commands()) {
        names.push_back(entry.name);
        // Compares addresses: the lookup must return this very table entry. A second entry with
        // the same name would fail here as well.
        EXPECT_EQ(find_console_command(entry.name), &entry);
        for (const auto& form : entry.forms)
            if (!form.usage.empty()) forms.emplace_back(form.usage);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a command twice";
    // Both lists are sorted because the page may order the commands differently from the table; a
    // form missing or repeated on either side still breaks the equality.
    std::sort(listed.begin(), listed.end());
    std::sort(forms.begin(), forms.end());
    EXPECT_EQ(listed, forms);
    // Help prints one line for each form that has a usage text, so forms left without one are
    // absent from both help and manual.
    EXPECT_EQ(console_help_lines().size(), forms.size());
}

TEST_F(ConsoleFixture, OnlyTheCommandsThatLookAreLeftOutOfTheLog) {
    for (const char* line : {"help", "list", "bans", "status"})
        EXPECT_TRUE(run(line).looks_only) << line;
    // Commands that fail or are unknown are not marked either, and neither is "whitelist list",
    // although it asks for a list.
    for (const char* line : {"say hi", "kick nobody", "save", "whitelist list", "teleport"})
        EXPECT_FALSE(run(line).looks_only) << line;
}

// The fixture starts without a world path, so the refusal comes back in the reply at once. With a
// path the reply is empty and the outcome follows later.
TEST_F(ConsoleFixture, SaveAndBackupWithoutPersistenceSaySo) {
    EXPECT_NE(run("save").lines[0].find("persistence is off"), std::string::npos);
    EXPECT_NE(run("backup").lines[0].find("persistence is off"), std::string::npos);
}

TEST_F(ConsoleFixture, SaveAndBackupWriteTheWorld) {
    auto dir =
        fs::temp_directory_path() /
        ("tessaly-console-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // Saving does not create missing parent folders, as the failed save test relies on, so the
    // folder must exist first. The backups folder is not made here; the backup creates it.
    fs::create_directories(dir);
    start(dir / "world.json");
    // Makes the world dirty, so the later check that it is clean shows the effect of the save.
    hub.apply_edit("over", 1, 2, 3, 7);

    auto [saved, saved_out] = run_to_the_end("save");
    EXPECT_TRUE(saved.lines.empty());
    EXPECT_EQ(saved_out, "World saved: " + hub.world_path()->string() + "\n");
    EXPECT_FALSE(hub.dirty());

    auto [reply, backup_out] = run_to_the_end("backup");
    auto expected = dir / "backups" / "world-2026-12-20-140307.json";
    EXPECT_TRUE(reply.lines.empty());
    EXPECT_EQ(backup_out, "Backup written: " + expected.string() + "\n");
    std::ifstream copy(expected), world(*hub.world_path());
    std::stringstream a, b;
    a << copy.rdbuf();
    b << world.rdbuf();
    EXPECT_EQ(a.str(), b.str());
    // Equality with the saved file alone would not show that the content is current, so the copy
    // is also compared with the live world.
    EXPECT_EQ(a.str(), document());
    fs::remove_all(dir);
}

TEST(ConsoleSafe, EscapesControlsFormatCharactersAndSeparatorsOnly) {
    struct Case {
        const char* what;
        std::string text, shown;
    };
    // Some literals are split because a hex escape takes every hex digit after it: "\x9b31m" in
    // one piece would read 9b31 as one value. The bytes ed a0 80 encode a surrogate, which UTF-8
    // does not allow, so they pass unchanged.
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
        {"a name that reverses the line", "Eve\u202e) detcennocsid", "Eve\\u202e) detcennocsid"},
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
        {"a truncated sequence before a control", "\xe2\x80\x1b\xc2\x85", "\xe2\x80\\e\\u0085"},
    };
    // In the truncated case the first two bytes pass as they are and decoding resumes at the
    // escape byte, so a broken sequence cannot hide the control that follows it.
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
        // A different block each round makes the three worlds differ, so a copy that was
        // overwritten or taken too late would not match.
        hub.apply_edit("over", n, 2, 3, 7);
        EXPECT_TRUE(run("backup").lines.empty());
        // Taken before the next edit and before anything is settled: the backup has to hold the
        // world as it was when asked for, not as it is when written.
        copies.push_back(document());
        // The first file has no suffix and numbering starts at 2, giving -2 for n = 1 and -3 for n
        // = 2.
        const std::string suffix = n == 0 ? "" : "-" + std::to_string(n + 1);
        const auto name = "world-2026-12-20-140307" + suffix + ".json";
        expected_lines += "Backup written: " + (dir / "backups" / name).string() + "\n";
    }
    rig.settle(hub);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_lines);
    for (int n = 0; n < 3; ++n) {
        const std::string suffix = n == 0 ? "" : "-" + std::to_string(n + 1);
        std::ifstream copy(dir / "backups" / ("world-2026-12-20-140307" + suffix + ".json"));
        std::stringstream text;
        text << copy.rdbuf();
        EXPECT_EQ(text.str(), copies[n]) << "a backup was overwritten";
    }
    fs::remove_all(dir);
}

TEST_F(ConsoleFixture, AFailedSaveLeavesOnlyItsWarning) {
    // The parent folders do not exist, which makes the write fail.
    start(fs::temp_directory_path() / "tessaly-console-missing" / "no" / "world.json");
    hub.apply_edit("over", 1, 2, 3, 7);
    ::testing::internal::CaptureStderr();
    auto [reply, printed] = run_to_the_end("save");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // Reading the first line is fine although the list should be empty: GoogleTest evaluates the
    // streamed message only when the check fails, and then there is a line.
    EXPECT_TRUE(reply.lines.empty()) << reply.lines[0];
    EXPECT_EQ(printed, "");
    EXPECT_EQ(warnings.rfind("WARNING: World could not be saved (", 0), 0u) << warnings;
    // A failed save must leave the world marked as changed, or the edit would count as stored when
    // it is not.
    EXPECT_TRUE(hub.dirty());
}

using Lines = std::vector<std::string>;

TEST_F(ConsoleFixture, BanTakesTheWholeArgumentAsAPlayingNameElseItsFirstWord) {
    struct Case {
        std::string line;
        Lines reply;
        std::string key, name, reason;  // the ban made; no key: none
        std::vector<int> kicked;        // 0 Ann, 1 Bob, 2 Big Bob
    };
    // "Big spamming" matches no player, so its first word is banned as a name even though nobody
    // called Big is playing, and Big Bob stays. #1 bans the name of the player with that pid. The
    // 18-letter name is cut to its first 16 letters, in both key and name.
    const std::vector<Case> cases = {
        {"ban ann  griefing, twice ",
         {"Banned Ann: griefing, twice", "Kicked Ann (0)"},
         "ann",
         "Ann",
         "griefing, twice",
         {0}},
        {"ban big bob", {"Banned Big Bob", "Kicked Big Bob (2)"}, "big bob", "Big Bob", "", {2}},
        {"ban Big spamming", {"Banned Big: spamming"}, "big", "Big", "spamming", {}},
        {"ban #1 spam",
         {"Banned Bob\\e[2J: spam", "Kicked Bob\\e[2J (1)"},
         "bob\x1b[2j",
         "Bob\x1b[2J",
         "spam",
         {1}},
        {"ban Carol", {"Banned Carol"}, "carol", "Carol", "", {}},
        {"ban ABCDEFGHIJKLMNOPQR",
         {"Banned ABCDEFGHIJKLMNOP"},
         "abcdefghijklmnop",
         "ABCDEFGHIJKLMNOP",
         "",
         {}},
        {"ban", {"Usage: ban NAME [REASON]"}, "", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ann = std::make_shared<RecordingOutbox>();
        bob = std::make_shared<RecordingOutbox>();
        start(std::nullopt);
        auto big = std::make_shared<RecordingOutbox>();
        // Joined after the start, which would otherwise discard it with the old hub; as the third
        // player it gets pid 2.
        ASSERT_EQ(hub.on_join(client::Join{"Big Bob", ""}, big, "127.0.0.1"), 2u);
        const auto reply = run(c.line);
        EXPECT_EQ(reply.lines, c.reply);
        EXPECT_EQ(reply.failed, c.key.empty());
        if (c.key.empty()) {
            EXPECT_TRUE(hub.bans().names.empty());
        } else {
            // The whole map is compared, so a second ban made by the same command would fail too.
            EXPECT_EQ(hub.bans().names, (std::map<std::string, NameBan>{
                                            {c.key, {c.name, c.reason, "2026-12-20T14:03:07Z"}}}));
        }
        const RecordingOutbox* boxes[] = {ann.get(), bob.get(), big.get()};
        for (int who = 0; who < 3; ++who) {
            const bool kicked = std::count(c.kicked.begin(), c.kicked.end(), who) > 0;
            EXPECT_EQ(boxes[who]->closes().size(), kicked ? 1u : 0u) << who;
        }
    }
}

TEST_F(ConsoleFixture, BanIpTakesAnAddressAndKicksEveryPlayerFromIt) {
    auto carol = std::make_shared<RecordingOutbox>();
    ASSERT_EQ(hub.on_join(client::Join{"Carol", ""}, carol, "::ffff:203.0.113.7"), 2u);
    const auto reply = run("ban-ip ::FFFF:203.0.113.7   flood ");
    EXPECT_EQ(reply.lines, (Lines{"Banned 203.0.113.7: flood", "Kicked Carol (2)"}));
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(carol->closes().size(), 1u);
    EXPECT_EQ(ann->closes().size() + bob->closes().size(), 0u);

    // Ann and Bob share the address, so one ban kicks both, with one line for each.
    EXPECT_EQ(run("ban-ip 127.0.0.1").lines,
              (Lines{"Banned 127.0.0.1", "Kicked Ann (0)", "Kicked Bob\\e[2J (1)"}));
    EXPECT_EQ(hub.bans().addresses, (std::map<std::string, AddressBan>{
                                        {"127.0.0.1", {"", "2026-12-20T14:03:07Z"}},
                                        {"203.0.113.7", {"flood", "2026-12-20T14:03:07Z"}}}));
    // Refused input changes nothing: /33 exceeds the 32 bits of an IPv4 address and 256 exceeds
    // the largest octet, 255. The count after the loop is still the two bans from before.
    for (const auto& [line, said] : std::vector<std::pair<std::string, std::string>>{
             {"ban-ip", "Usage: ban-ip ADDRESS|NETWORK [DURATION] [REASON]"},
             {"ban-ip 203.0.113.0/33", "203.0.113.0/33 is not an IP network"},
             {"ban-ip 203.0.113.256 flood", "203.0.113.256 is not an IP address"},
             {"ban-ip Ann", "Ann is not an IP address"}}) {
        const auto refused = run(line);
        EXPECT_EQ(refused.lines, Lines{said});
        EXPECT_TRUE(refused.failed);
    }
    EXPECT_EQ(hub.bans().addresses.size(), 2u);
}

TEST_F(ConsoleFixture, EachChangeReachesTheBansFileInOrderAndUnbanLiftsIt) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    // From here on each change to the bans is also written to this path once the hub is settled.
    hub.install_bans(Bans{}, path);
    EXPECT_EQ(run("bans").lines, Lines{"0 bans"});
    run("ban Ann griefing");
    run("ban-ip 2001:db8::1");
    auto [listed, printed] = run_to_the_end("bans");
    EXPECT_EQ(listed.lines, (Lines{"  name Ann  2026-12-20T14:03:07Z  griefing",
                                   "  address 2001:db8::1  2026-12-20T14:03:07Z", "2 bans"}));
    EXPECT_EQ(printed, "");
    std::ostringstream err;
    // Reading the file back must give exactly the bans in memory, so no field is lost on the way.
    EXPECT_EQ(load_bans(path, err), hub.bans());

    EXPECT_EQ(run("unban aNN").lines, Lines{"Unbanned Ann"});
    // The address is brought to its usual form before the lookup, so 2001:DB8:0::1 finds the ban
    // on 2001:db8::1.
    EXPECT_EQ(run("unban 2001:DB8:0::1").lines, Lines{"Unbanned 2001:db8::1"});
    // Three ways to fail: a ban already lifted above, no argument, and an address that was not
    // banned.
    for (const char* line : {"unban ann", "unban", "unban 10.0.0.1"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(run(line).failed);
    }
    EXPECT_EQ(run("unban Dave").lines, Lines{"Dave is not banned"});
    rig.settle(hub);
    EXPECT_EQ(load_bans(path, err), Bans{});
    // One stream serves both loads, so this covers the file with bans as well as the emptied one.
    EXPECT_EQ(err.str(), "");

    // Lifted: the name joins again.
    hub.on_leave(0);
    auto again = std::make_shared<RecordingOutbox>();
    // Checks that the join returned a pid at all; the value itself does not matter. The join also
    // comes from the address that was unbanned. Ann had to leave first, because a kick closes the
    // connection but keeps the player listed.
    EXPECT_TRUE(hub.on_join(client::Join{"Ann", ""}, again, "2001:db8::1"));
}

TEST_F(ConsoleFixture, AFailedBansWriteWarnsAndTheBanHoldsUntilTheStop) {
    hub.install_bans(Bans{}, fs::temp_directory_path() / "tessaly-console-missing" / "bans.json");
    ::testing::internal::CaptureStderr();
    auto [reply, printed] = run_to_the_end("ban Carol cheating");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // The reply reports success because the ban takes effect in memory at once; the failed write
    // shows up only later, as a warning.
    EXPECT_EQ(reply.lines, Lines{"Banned Carol: cheating"});
    EXPECT_TRUE(warnings.starts_with("WARNING: The bans could not be written to ")) << warnings;
    EXPECT_TRUE(warnings.ends_with(
        ") \u2013 the change holds until the server stops and is lost at restart\n"))
        << warnings;
    auto carol = std::make_shared<RecordingOutbox>();
    // The join uses another letter case than the ban, so this also shows that bans match by the
    // folded name.
    EXPECT_EQ(hub.on_join(client::Join{"carol", ""}, carol, "127.0.0.1"), std::nullopt);
    EXPECT_EQ(carol->texts(),
              Lines{R"({"t":"deny","msg":"You are banned from this server. cheating"})"});
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// What a waiting console hears: the outcome once the saver is done with it,
// for a save that worked and one that failed; a command with nothing to wait
// for never calls.
TEST_F(ConsoleFixture, ALaterReplyHearsTheOutcomeOfASaveOrABackupAfterItsLine) {
    // What the callback saw, held by shared pointer so that the callback and the test look at the
    // same record whenever the call comes.
    struct Heard {
        std::string line;
        bool failed = false;
        bool done_by_then = false;
        int calls = 0;
    };
    const auto dir = fs::temp_directory_path() /
                     ("tessaly-later-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
    const std::pair<fs::path, bool> saves[] = {
        {dir / "world.json", false},
        {dir / "missing" / "no" / "world.json", true},
    };
    for (const auto& [world, fails] : saves) {
        start(world);
        auto heard = std::make_shared<Heard>();
        // The init-capture copies the path into the closure, so it does not depend on the loop's
        // binding.
        const LaterReply later = [heard, world = world](std::string line, bool failed) {
            heard->line = std::move(line);
            heard->failed = failed;
            // Looks at the disk at the moment of the call: the file must exist before success is
            // announced. A failure has no file to wait for and counts as done.
            heard->done_by_then = failed || fs::exists(world);
            ++heard->calls;
        };
        ::testing::internal::CaptureStderr();
        const auto reply =
            run_console_command(hub, parse_console_command("save"), now, nullptr, later);
        rig.settle(hub);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(reply.later);
        EXPECT_TRUE(reply.lines.empty());
        // Exactly one call, whether the save worked or failed; a console waiting on the outcome
        // must neither hang nor hear it twice.
        EXPECT_EQ(heard->calls, 1) << world;
        EXPECT_EQ(heard->failed, fails) << world;
        EXPECT_EQ(heard->line, fails
                                   ? "World could not be saved \u2013 the warning on the server's "
                                     "console says why"
                                   : "World saved: " + world.string());
        EXPECT_TRUE(heard->done_by_then);
    }
    {
        std::string heard;
        // Still the hub of the failing pass, with its world path in missing folders; the backup
        // creates the ones it needs and succeeds. The captured reference stays valid because the
        // settle below makes the call within this block.
        const auto reply = run_console_command(hub, parse_console_command("backup"), now, nullptr,
                                               [&heard](std::string line, bool) { heard = line; });
        ::testing::internal::CaptureStdout();
        rig.settle(hub);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reply.later);
        const std::string written = "Backup written: ";
        ASSERT_TRUE(heard.starts_with(written)) << heard;
        EXPECT_TRUE(fs::exists(heard.substr(written.size()))) << "written before it was told";
    }
    for (const char* line : {"list", "nosuch"}) {
        // These commands answer in the reply itself, so any call of the callback is a failure.
        const auto reply =
            run_console_command(hub, parse_console_command(line), now, nullptr,
                                [](auto, bool) { ADD_FAILURE() << "nothing to wait for"; });
        EXPECT_FALSE(reply.later) << line;
    }
    // Gives a wrongly queued callback from the loop above its chance to run, and so to fail the
    // test, before it ends.
    rig.settle(hub);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tessaly
