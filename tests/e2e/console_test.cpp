// The host's console through the real binary's standard input: what each
// command prints and does to the players and the world file, and a server
// that runs on once its console has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizers.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// World kept in world.json. The fixed seed is the one expected in the saved files below.
const std::string persistent = R"({"seed":42,"world":"world.json"})";
// An empty "world" turns persistence off, so no world file is ever expected with this
// configuration.
const std::string ram_only = R"({"seed":42,"world":""})";

// Standard input is a pipe here, which lets a test type commands and also close the console.
ServerOptions with_console(const std::string& config) {
    return {.config = config, .pipe_stdin = true};
}

// Types `input` (one or more lines) into the console and waits for `last`,
// the final line of the reply; every line printed from the moment of typing.
std::optional<Texts> type(ServerProcess& server, std::string_view input, const LinePredicate& last,
                          Millis timeout = 3s) {
    // Counted before typing, so that an equal line printed earlier is not taken for the reply.
    // Anything else still on its way to the output would land in the reply, so tests first wait
    // for the join and leave lines they have caused. Nothing is returned when the input cannot be
    // written or `last` does not come in time.
    const auto from = server.lines(Stream::out).size();
    if (!server.write_stdin(std::string(input) + "\n")) return std::nullopt;
    auto at = server.wait_for_line(Stream::out, last, timeout, from);
    if (!at) return std::nullopt;
    auto out = server.lines(Stream::out);
    // The position found counts from the start of the output, not from `from`, so it serves as the
    // end of the slice; the +1 takes in the last line itself.
    return Texts(out.begin() + static_cast<std::ptrdiff_t>(from),
                 out.begin() + static_cast<std::ptrdiff_t>(*at + 1));
}

std::optional<Texts> type(ServerProcess& server, std::string_view input, const std::string& last) {
    return type(server, input, [&last](const std::string& l) { return l == last; });
}

// A list reply with each player's time connected masked: "for #".
Texts masked_times(std::optional<Texts> lines) {
    // Matches whole seconds at the end of a line only: "for 3s" becomes "for #", while "for 1m
    // 03s" would stay and fail the comparison. A missing reply becomes an empty list, which fails
    // against the expected lines as well.
    static const std::regex time(" for [0-9]+s$");
    Texts out;
    for (const auto& line : lines.value_or(Texts{}))
        out.push_back(std::regex_replace(line, time, " for #"));
    return out;
}

// The edit every world below holds: Ann's block 7 at (-1, 1, -1) in "end".
const std::string end_edit = R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})";
// The block's place is stored as one number within its 16 by 16 column, y * 256 + z * 16 + x. At
// (-1, 1, -1) the column is "-1,-1", x and z within it are both 15, and 256 + 240 + 15 gives 511.
// The # stands for the masked time, which differs from run to run.
const std::string world_with_end_edit =
    R"({"drops":[],"edits":{"end":{"-1,-1":[[511,7]]}},"format":"tessaly-world","seed":42,"states":{},"time":#,"version":1})";

TEST(Console, RepliesToEachCommandInOneDefinedAnswer) {
    ServerProcess server(with_console(ram_only));
    ASSERT_TRUE(server.wait_banner()) << server.transcript();
    struct Case {
        const char* input;
        Texts reply;
    };
    // Command words match in any case and are echoed in lower case, hence "\e[2j", while an
    // argument keeps its case, hence "\e[2JEve". The escape character itself comes back as the
    // visible text \e, so typed input cannot drive the host's terminal.
    const Case cases[] = {
        {"LiSt", {"0 players in the game"}},
        {"\n   \n\t\nlist", {"0 players in the game"}},  // blank lines print nothing
        {"teleport Ann", {"Unknown command teleport (type help for the list)"}},
        {"\x1b[2J", {"Unknown command \\e[2j (type help for the list)"}},
        {"say", {"Usage: say TEXT"}},
        {"kick", {"Usage: kick NAME|#PID [REASON]"}},
        {"kick \x1b[2JEve", {"No player named \\e[2JEve is in the game"}},
        {"save", {R"(World persistence is off ("world": ""): nothing to save)"}},
        {"backup", {R"(World persistence is off ("world": ""): no world file to back up)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The whole reply is compared, not just its last line, so an extra line, such as one for a
        // blank input, would fail.
        EXPECT_EQ(type(server, c.input, c.reply.back()), c.reply) << server.transcript();
    }

    // The line for `stop` is the last one of the help, so it marks the end of the reply.
    auto help = type(server, "help", [](const std::string& l) { return l.starts_with("stop "); });
    ASSERT_TRUE(help) << server.transcript();
    Texts words;
    for (const auto& line : *help) words.push_back(line.substr(0, line.find(' ')));
    // The first word of each line, in order. A command added to the help has to be added here too.
    EXPECT_EQ(words,
              (Texts{"help", "list", "say", "tell", "kick", "ban", "ban-ip", "unban", "bans",
                     "mute", "unmute", "whitelist", "save", "backup", "reload", "status", "stop"}));
    EXPECT_FALSE(server.child().has_exited());
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

TEST(Console, SayReachesEveryPlayerAsOneSysMessage) {
    ServerProcess server(with_console(ram_only));
    WsClient ann(server.port()), bob(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    // Taken off first, so that the next game message Ann sees is the one from `say`.
    ASSERT_EQ(type_of(ann.next_game()), "pjoin");
    // The join line may still be on its way when the welcome has arrived.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Bob (1) connected"));

    // The dash, the quotes and the backslash are written differently in the log and in JSON: the
    // log doubles only the backslash, JSON escapes the quotes too. The blanks typed around the
    // text are dropped.
    const std::string text = "Restart at noon \u2013 \"really\" \\ back";
    const std::string echo = "[server] Restart at noon \u2013 \"really\" \\\\ back";  // escaped
    EXPECT_EQ(type(server, "say   " + text + "  ", echo), Texts{echo});
    const std::string sys = R"({"t":"sys","msg":"Restart at noon )"
                            "\u2013"
                            R"( \"really\" \\ back"})";
    for (auto* client : {&ann, &bob}) {
        EXPECT_EQ(client->next_game(), sys);
        EXPECT_EQ(client->sync(), Texts{}) << "one message each";
    }
}

TEST(Console, ListShowsEachPlayerWithEscapedNamesThenACount) {
    ServerProcess server(with_console(ram_only));
    WsClient ann(server.port()), eve(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_EQ(type_of(eve.join("\x1b[2JEve\a")), "welcome");
    eve.send(R"({"t":"pos","d":"nether","x":1.5,"y":-2,"z":3.25,"yw":0.5,"pt":0})");
    // The round trip makes sure the server has read the position before `list` is typed, since the
    // console and the socket are separate inputs with no order between them.
    ASSERT_TRUE(eve.sync());
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player \\e[2JEve\\u0007 (1) connected"));

    // Ann has sent no position and is listed at the origin of "over". Numbers show at least one
    // decimal, so -2 becomes -2.0 while 3.25 stays.
    const Texts expected = {
        "  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for #",
        "  1  \\e[2JEve\\u0007  nether  1.5 -2.0 3.25  from 127.0.0.1 for #",
        "2 players in the game",
    };
    EXPECT_EQ(masked_times(type(server, "list", expected.back())), expected) << server.transcript();
    // Goes through all the output so far, so the join line is checked for raw control characters
    // as well as the list.
    for (const auto& line : server.lines(Stream::out))
        EXPECT_EQ(line.find_first_of("\x1b\a"), std::string::npos) << line;

    eve.close();
    // Without this wait `list` could still count two players, or the leave line could fall into
    // its reply.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[-] Player \\e[2JEve\\u0007 (1) disconnected"));
    EXPECT_EQ(masked_times(type(server, "list", "1 player in the game")),
              (Texts{"  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for #", "1 player in the game"}));
}

TEST(Console, KickEndsOneConnectionAndTheLeaveStepsFollow) {
    ServerProcess server(with_console(persistent));
    WsClient ann(server.port()), bob(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    ASSERT_EQ(type_of(ann.next_game()), "pjoin");
    // Ann's edit is the unsaved change that has to outlast her kick. Bob receiving it shows that
    // the server has applied it.
    ann.send(end_edit);
    ASSERT_EQ(type_of(bob.next_game()), "set");
    // The join line may still be on its way when the welcome has arrived.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Bob (1) connected"));

    // Matched by the name's key, whatever case the host types.
    const auto from = server.lines(Stream::out).size();
    ASSERT_EQ(type(server, "kick aNN", "Kicked Ann (0)"), Texts{"Kicked Ann (0)"});
    EXPECT_TRUE(ann.wait_closed()) << "the kicked client's connection ends";
    EXPECT_EQ(bob.next_game(), R"({"t":"pleave","pid":0})");
    EXPECT_EQ(bob.sync(), Texts{});
    ASSERT_TRUE(
        server.wait_for_line(Stream::out, "[-] Player Ann (0) disconnected", backstop, from));
    // Only the last player's leaving saves the world, so the file must not exist while Bob is in.
    EXPECT_FALSE(server.dir()->exists("world.json")) << "Bob is still in: no save yet";

    // The name is free again at once.
    {
        WsClient again(server.port());
        ASSERT_EQ(type_of(again.join("ANN")), "welcome");
        // Pids are not handed out again: Ann had 0 and Bob has 1, so the newcomer gets 2 although
        // 0 is free. The name is announced as the newcomer typed it.
        EXPECT_EQ(bob.next_game(), R"({"t":"pjoin","pid":2,"name":"ANN"})");
    }
    // The second client went out of scope with its block, and that is what ends its connection.
    EXPECT_EQ(bob.next_game(), R"({"t":"pleave","pid":2})");
    // Awaited before the lines are counted below, or this one would appear among those compared
    // after Bob's kick.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[-] Player ANN (2) disconnected"));

    // The last player kicked: the leave saves the changed world, as for any close.
    const auto before_bob = server.lines(Stream::out).size();
    ASSERT_TRUE(type(server, "kick bob", "Kicked Bob (1)"));
    EXPECT_TRUE(bob.wait_closed());
    ASSERT_TRUE(server.wait_for_line(Stream::out, "World saved: world.json", backstop, before_bob))
        << server.transcript();
    auto out = server.lines(Stream::out);
    // The order matters: the kick is answered, then the player leaves, and the save follows from
    // that leave.
    EXPECT_EQ(
        Texts(out.begin() + static_cast<std::ptrdiff_t>(before_bob), out.end()),
        (Texts{"Kicked Bob (1)", "[-] Player Bob (1) disconnected", "World saved: world.json"}));
    // The file holds the edit of a player who was kicked long before the save.
    EXPECT_EQ(mask_number(server.dir()->read("world.json").value_or(""), "time"),
              world_with_end_edit);
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

TEST(Console, KickByPidTellsThePlayerWhyInTheGameAndInTheClose) {
    ServerProcess server(with_console(ram_only));
    WsClient blank(server.port()), bob(server.port());
    // Three spaces cannot be given to `kick` as a name, so the pid form is the way to reach this
    // player.
    ASSERT_EQ(type_of(blank.join("   ")), "welcome");  // a name nobody can type
    ASSERT_EQ(type_of(bob.join("Bob")), "welcome");
    ASSERT_EQ(type_of(blank.next_game()), "pjoin");
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Bob (1) connected"));

    const std::string reason = "Spamming the chat \u2013 calm down";
    // Five spaces: the three of the name and one on each side.
    const std::string line = "Kicked     (0): " + reason;
    EXPECT_EQ(type(server, "kick #0 " + reason, line), Texts{line}) << server.transcript();
    // The reason comes twice, as a sys message in the game and then in the Close frame. With its
    // dash of three bytes it is 31 bytes long, well within the 123 a Close frame can carry.
    EXPECT_EQ(blank.next_game(), R"({"t":"sys","msg":")" + reason + R"("})");
    ASSERT_TRUE(blank.wait_closed()) << "the kicked client's connection ends";
    const auto close = blank.close_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 1008u);
    EXPECT_EQ(close->reason, reason);
    EXPECT_EQ(bob.next_game(), R"({"t":"pleave","pid":0})");
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[-] Player     (0) disconnected"));
}

TEST(Console, AKickedClientThatNeverAnswersTheCloseIsStillLetGo) {
    ServerProcess server(with_console(ram_only));
    // A raw socket, because an ordinary WebSocket client would answer the Close by itself and hide
    // the case tested here.
    FrameSocket mute(server.port());
    ASSERT_TRUE(mute.upgrade());
    ASSERT_EQ(type_of(mute.join("Mute")), "welcome");
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Mute (0) connected"));
    const auto from = server.lines(Stream::out).size();
    ASSERT_TRUE(type(server, "kick mute", "Kicked Mute (0)"));
    // It reads on but sends nothing back: no Close in answer, no end of stream.
    EXPECT_EQ(mute.next_of("sys"), R"({"t":"sys","msg":"You were kicked from the server."})");
    // The player has to leave the game without the client's help. The search begins at the lines
    // counted before the kick, and the wait is the long one because the server may give the client
    // some time to answer.
    ASSERT_TRUE(
        server.wait_for_line(Stream::out, "[-] Player Mute (0) disconnected", backstop, from))
        << server.transcript();
    EXPECT_TRUE(mute.wait_closed());
    EXPECT_EQ(mute.close_code(), 1008u);
}

// Three ways to end the server that must look alike from outside: the command, the command as an
// unfinished last line, and the signal while the console is still open.
enum class StopBy { typed, last_line_then_end, ctrl_c_with_console_open };

struct StopCase {
    std::string label;
    StopBy by;
    bool persistent;
    bool player_with_edit;  // a player is still in, with an unsaved edit
};

// Found by GoogleTest through the argument's namespace, so it has to stay beside the type. Without
// it a failing case would be shown as raw bytes instead of its label.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.label;
}

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, DoesWhatCtrlCDoes) {
    const auto& c = GetParam();
    ServerProcess server(with_console(c.persistent ? persistent : ram_only));
    // Declared outside the block below so that Ann stays connected until after the stop; a client
    // local to the block would leave first, and it would be her leaving that saved the world.
    std::unique_ptr<WsClient> ann;
    if (c.player_with_edit) {
        ann = std::make_unique<WsClient>(server.port());
        ASSERT_EQ(type_of(ann->join("Ann")), "welcome");
        ann->send(end_edit);
        // The edit must have reached the server before the stop, or the saved file might lack it.
        ASSERT_TRUE(ann->sync());
    }
    // Gives the index of the first line after the banner, from which the output is compared in
    // full.
    auto banner_end = server.wait_banner();
    ASSERT_TRUE(banner_end) << server.transcript();
    switch (c.by) {
        case StopBy::typed:
            ASSERT_TRUE(server.write_stdin("stop\n"));
            break;
        case StopBy::last_line_then_end:
            // There is no line feed after STOP: the end of the input has to complete the line. The
            // blanks around it and the capitals make no difference, and `list` before it must
            // still be answered.
            ASSERT_TRUE(server.write_stdin("list\n  STOP "));
            server.close_stdin();
            break;
        case StopBy::ctrl_c_with_console_open:
            // The pipe is left open and silent, so the server must end although its console could
            // still receive a line.
            server.send_signal(SIGINT);
            break;
    }
    auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status) << "still running after stop\n" << server.transcript();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);

    auto out = server.lines(Stream::out);
    const Texts tail =
        masked_times(Texts(out.begin() + static_cast<std::ptrdiff_t>(*banner_end), out.end()));
    Texts expected;
    // Builds the full output after the banner. A player who is in when the server stops gets no
    // "disconnected" line, and the save on stopping reads "World saved" without a file name,
    // unlike the one for `save`.
    if (c.player_with_edit) expected.push_back("[+] Player Ann (0) connected");
    if (c.by == StopBy::last_line_then_end)
        expected.push_back(c.player_with_edit ? "  0  Ann  over  0.0 0.0 0.0  from 127.0.0.1 for #"
                                              : "0 players in the game");
    if (c.by == StopBy::last_line_then_end && c.player_with_edit)
        expected.push_back("1 player in the game");
    if (c.persistent) expected.push_back("World saved");
    expected.push_back("Server stopped");
    EXPECT_EQ(tail, expected);
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();

    // Even with an edit made, a world kept in memory leaves no file behind.
    if (!c.persistent) {
        EXPECT_FALSE(server.dir()->exists("world.json"));
        return;
    }
    // A persistent world is written on stopping even when nothing was changed; its edits are then
    // an empty object.
    const std::string edits = c.player_with_edit ? R"({"end":{"-1,-1":[[511,7]]}})" : "{}";
    EXPECT_EQ(mask_number(server.dir()->read("world.json").value_or(""), "time"),
              R"({"drops":[],"edits":)" + edits +
                  R"(,"format":"tessaly-world","seed":42,"states":{},"time":#,"version":1})");
}

// The label becomes part of the test's name, so it must be unique in the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Console, Stop,
                         ::testing::Values(StopCase{"Unchanged", StopBy::typed, true, false},
                                           StopCase{"WithAPlayerIn", StopBy::typed, true, true},
                                           StopCase{"RamOnly", StopBy::typed, false, true},
                                           StopCase{"AsTheLastLineWithoutLineFeed",
                                                    StopBy::last_line_then_end, true, true},
                                           StopCase{"CtrlCWhileTheConsoleWaits",
                                                    StopBy::ctrl_c_with_console_open, true, false},
                                           StopCase{"CtrlCWhileTheConsoleWaitsRamOnly",
                                                    StopBy::ctrl_c_with_console_open, false, true}),
                         [](const auto& info) { return info.param.label; });

// The stamp of a backup's name as a moment (its date and time are UTC).
std::optional<std::time_t> backup_stamp(const std::string& name) {
    static const std::regex pattern(R"(world-(\d{4})-(\d\d)-(\d\d)-(\d\d)(\d\d)(\d\d)\.json)");
    std::smatch m;
    // The whole name must match, so a suffix such as ".tmp" or a directory in front gives nothing.
    if (!std::regex_match(name, m, pattern)) return std::nullopt;
    std::tm utc{};
    // The fields of `tm` count years from 1900 and months from 0: the year 2000 is stored as 100
    // and month 03 as 2.
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    // Reads the fields as UTC. `mktime` would take them as local time and shift the stamp on a
    // host in another zone.
    return timegm(&utc);
}

TEST(Console, SaveKeepsThePreviousWorldAndBackupCopiesTheCurrentOne) {
    ServerProcess server(with_console(persistent));
    const auto& dir = *server.dir();
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ann.send(end_edit);
    ASSERT_TRUE(ann.sync());
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Ann (0) connected"));

    ASSERT_EQ(type(server, "save", "World saved: world.json"), Texts{"World saved: world.json"});
    // Kept to compare with world.json.bak after the next save, byte for byte and with the time
    // unmasked.
    const auto first = dir.read("world.json");
    ASSERT_TRUE(first);
    EXPECT_EQ(mask_number(*first, "time"), world_with_end_edit);
    EXPECT_FALSE(dir.exists("world.json.bak")) << "no earlier world to keep";

    // Each save keeps exactly the file it replaces.
    ann.send(R"({"t":"set","d":"over","x":3,"y":4,"z":5,"id":9})");
    ASSERT_TRUE(ann.sync());
    ASSERT_TRUE(type(server, "save", "World saved: world.json"));
    const auto second = dir.read("world.json");
    EXPECT_NE(second, first);
    EXPECT_EQ(dir.read("world.json.bak"), first);
    // Nothing was edited since the last save, yet `save` writes again, so the second file now
    // moves to world.json.bak and the first is gone.
    ASSERT_TRUE(type(server, "save", "World saved: world.json"));
    EXPECT_EQ(dir.read("world.json.bak"), second);

    // The moments before and after the command bracket the stamp in the file's name. Both are
    // whole seconds like the stamp itself, so a backup within the same second passes as equal.
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    auto reply =
        type(server, "backup", [](const std::string& l) { return l.starts_with("Backup"); });
    const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_TRUE(reply) << server.transcript();
    ASSERT_EQ(reply->size(), 1u);
    const std::string prefix = "Backup written: ";
    ASSERT_TRUE(reply->front().starts_with(prefix)) << reply->front();
    // The path in the reply is relative to the server's directory, which is why it can be read
    // through `dir` below.
    const fs::path written = reply->front().substr(prefix.size());
    EXPECT_EQ(written.parent_path(), fs::path("backups")) << "in backups/ beside the world file";
    auto stamp = backup_stamp(written.filename().string());
    ASSERT_TRUE(stamp) << written;
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, after);
    auto copy = dir.read(written.string());
    ASSERT_TRUE(copy);
    // Only the time of day may have moved on since the last save.
    EXPECT_EQ(mask_number(*copy, "time"), mask_number(dir.read("world.json").value_or(""), "time"));
    EXPECT_EQ(dir.read("world.json.bak"), second) << "a backup is no save";

    // No temporary file may remain beside the world. The loop looks at this directory only, not
    // inside backups/.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

const std::string line_too_long = "Console line too long (over 65536 bytes) \u2013 ignored";

TEST(Console, ALineOverTheLimitIsDroppedWholeAndTheNextOneRuns) {
    ServerProcess server(with_console(ram_only));
    ASSERT_TRUE(server.wait_banner()) << server.transcript();
    struct Case {
        const char* label;
        std::string line;
        Texts reply;  // before the reply to the next line, "say next"
    };
    // "list" and 65532 blanks make exactly 65536 bytes, which still runs; one blank more is
    // refused. In the last two cases the command stands beyond the limit or before it, so running
    // either the kept start or the remainder of an overlong line would print a player count.
    const Case cases[] = {
        {"the limit itself", "list" + std::string(65536 - 4, ' '), {"0 players in the game"}},
        {"one byte over", "list" + std::string(65536 - 3, ' '), {line_too_long}},
        {"a command at the end of a long line",
         std::string(300'000, 'x') + " list",
         {line_too_long}},
        {"a command at its start", "list " + std::string(300'000, 'x'), {line_too_long}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Texts expected = c.reply;
        expected.push_back("[server] next");
        // The reply must be the notice once and then the answer to the next line, which shows that
        // reading resumes right after the line feed.
        EXPECT_EQ(type(server, c.line + "\nsay next", expected.back()), expected)
            << server.transcript();
    }
    EXPECT_FALSE(server.child().has_exited());
}

TEST(Console, AHugeLineIsNotHeldInMemory) {
    if (!memory_figures_meaningful)
        GTEST_SKIP() << "a sanitizer's memory says nothing about the server's";
    ServerProcess server(with_console(ram_only));
    ASSERT_TRUE(server.wait_banner()) << server.transcript();
    const pid_t pid = server.child().pid();
    const auto before = resident_kib(pid);
    ASSERT_TRUE(before);
    const auto from = server.lines(Stream::out).size();
    // One MiB without a line feed, written 64 times, so that all of it is a single unfinished
    // line.
    const std::string chunk(1 << 20, 'x');
    for (int mib = 0; mib < 64; ++mib) ASSERT_TRUE(server.write_stdin(chunk));
    // Measured before the line is ended, because memory held for it could be given back once it is
    // dropped.
    const auto during = resident_kib(pid);  // the server has read all but the pipe's last few KiB
    // The leading line feed ends the huge line, and `list` is then a command of its own.
    ASSERT_TRUE(type(server, "\nlist", "0 players in the game")) << server.transcript();
    const auto out = server.lines(Stream::out);
    EXPECT_EQ(Texts(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()),
              (Texts{line_too_long, "0 players in the game"}));
    ASSERT_TRUE(during);
    // Generous: the line alone would be 64 MiB.
    EXPECT_LT(*during, *before + 16 * 1024) << "KiB resident before: " << *before;
}

struct GoneCase {
    std::string label;
    bool
        pipe;  // a pipe closed after one command, else /dev/null from the start (no console at all)
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.label;
}

class ConsoleGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ConsoleGone, TheServerRunsOnIdleAndServing) {
    const auto& c = GetParam();
    ServerProcess server({.config = ram_only, .pipe_stdin = c.pipe});
    auto banner_end = server.wait_banner();
    ASSERT_TRUE(banner_end) << server.transcript();
    // The lines expected after the banner, gathered in the order they are caused and compared in
    // full at the end.
    Texts console;
    if (c.pipe) {
        ASSERT_EQ(type(server, "list", "0 players in the game"), Texts{"0 players in the game"});
        console.push_back("0 players in the game");
        server.close_stdin();
        const std::string closed =
            "Console closed (end of input) \u2013 the server runs on; stop it with Ctrl-C or "
            "SIGTERM";
        ASSERT_TRUE(server.wait_for_line(Stream::out, closed)) << server.transcript();
        console.push_back(closed);
    }

    const pid_t pid = server.child().pid();
    auto cpu_before = cpu_seconds(pid);
    // Over two idle seconds the limit of 0.2 s is a tenth of one core, while a loop on the ended
    // input would use close to the full two seconds.
    std::this_thread::sleep_for(2s);
    auto cpu_after = cpu_seconds(pid);
    ASSERT_TRUE(cpu_before && cpu_after);
    // A sanity bound for a reader spinning on its ended input, not a speed figure.
    EXPECT_LT(*cpu_after - *cpu_before, 0.2);
    ASSERT_FALSE(server.child().has_exited()) << server.transcript();

    // Asked before Ann joins, so the body shows no players. It and the join show that the network
    // side works on without a console.
    auto status = http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200u);
    EXPECT_EQ(status->body, R"({"game":"Tessaly","players":0,"open":true})");
    WsClient ann(server.port());
    EXPECT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Ann (0) connected"));
    console.push_back("[+] Player Ann (0) connected");

    auto out = server.lines(Stream::out);
    EXPECT_EQ(Texts(out.begin() + static_cast<std::ptrdiff_t>(*banner_end), out.end()), console)
        << "one line when a console goes, none when there never was one";
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleGone,
                         ::testing::Values(GoneCase{"DevNull", false},
                                           GoneCase{"PipeClosedAfterACommand", true}),
                         [](const auto& info) { return info.param.label; });

// A configuration edited while the server runs, applied by "reload".
TEST(Console, ReloadAdmitsANewWhitelistNameAndAnInvalidFileChangesNothing) {
    // Without "open" a configuration with a whitelist admits only the names on it.
    ServerProcess server(with_console(R"({"seed":42,"world":"","whitelist":{"Ann":"a"}})"));
    const auto& dir = *server.dir();
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann", "a")), "welcome");
    {
        WsClient bob(server.port());
        ASSERT_EQ(type_of(bob.join("Bob", "b")), "deny");
    }
    // The refusal's line first, so that it does not land among the reply's.
    ASSERT_TRUE(server.wait_for_line(Stream::out, [](const std::string& l) {
        return l.starts_with("[!] Join refused for Bob");
    }));

    dir.write("server-config.json", R"({"seed":42,"world":"","whitelist":{"Ann":"a","Bob":"b"}})");
    // The reply sums up the settings now in force, and its last line marks its end for `type`.
    const Texts reloaded = {"Config reloaded: server-config.json",
                            "Mode: whitelist (2 players with password)",
                            "Backups: none, the world lives in memory only"};
    EXPECT_EQ(type(server, "reload", reloaded.back()), reloaded) << server.transcript();
    WsClient bob(server.port());
    EXPECT_EQ(type_of(bob.join("Bob", "b")), "welcome") << "admitted without a restart";
    EXPECT_EQ(type_of(ann.next_game()), "pjoin") << "Ann is still in the game";

    // Invalid: nothing changes, and the reply says why as the start would.
    dir.write("server-config.json", R"({"seed":42,"world":"","open":true,})");
    auto refused =
        type(server, "reload", [](const std::string& l) { return l.starts_with("Not reloaded"); });
    ASSERT_TRUE(refused) << server.transcript();
    // The parser stops at the closing brace after the trailing comma, which is the 35th character:
    // 11 for the seed with the opening brace, 11 for the world, 12 for "open":true and its comma,
    // then the brace.
    EXPECT_EQ(refused->back(),
              "Not reloaded: server-config.json is not valid JSON (syntax error at line 1 "
              "column 35) \u2013 nothing changed");
    WsClient eve(server.port());
    // The rejected file says "open":true, so Eve would get in if even a part of it had been
    // applied.
    EXPECT_EQ(type_of(eve.join("Eve")), "deny") << "still the whitelist";

    // A key that only a restart applies is named, the rest applied.
    dir.write("server-config.json", R"({"seed":42,"world":"w.json","open":true})");
    // One reload does both: "open" takes effect at once, as Eve's join shows, while the new world
    // file is only announced and not created.
    EXPECT_TRUE(type(server, "reload", "Changed, but only a restart applies it: world"))
        << server.transcript();
    WsClient eve_again(server.port());
    EXPECT_EQ(type_of(eve_again.join("Eve")), "welcome");
    EXPECT_FALSE(dir.exists("w.json"));
    EXPECT_EQ(ann.sync().has_value(), true) << "Ann stays through every reload";
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

// Automatic backups of a changed world, the oldest removed beyond the count.
TEST(Console, BackupsOfAChangedWorldRotateAndStatusShowsTheLastOne) {
    // 0.02 minutes are 1.2 seconds, short enough to see several automatic backups within the test.
    ServerProcess server(with_console(
        R"({"seed":42,"world":"world.json","backup_every_minutes":0.02,"backups_kept":2})"));
    const auto& dir = *server.dir();
    // A file of the host's own in the same directory; it must neither be removed by the rotation
    // nor count towards the two kept.
    dir.write("backups/notes.txt", "mine");
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");

    const std::string prefix = "Backup written: ";
    const auto is_backup = [&prefix](const std::string& l) { return l.starts_with(prefix); };
    std::vector<std::string> written;
    for (int n = 0; n < 4; ++n) {
        // Taken before the edit, so that the backup found is the one this edit caused and not that
        // of the round before.
        const auto from = server.lines(Stream::out).size();
        ann.send(R"({"t":"set","d":"over","x":)" + std::to_string(n) + R"(,"y":4,"z":5,"id":9})");
        ASSERT_TRUE(ann.sync());
        auto at = server.wait_for_line(Stream::out, is_backup, backstop, from);
        ASSERT_TRUE(at) << server.transcript();
        written.push_back(server.lines(Stream::out)[*at].substr(prefix.size()));
        EXPECT_TRUE(written.back().starts_with("backups/world-")) << written.back();
    }
    // Unchanged since: no further backup.
    const auto quiet_from = server.lines(Stream::out).size();
    // Three seconds cover two intervals of 1.2 seconds, so a backup made without any change would
    // be seen.
    EXPECT_FALSE(server.wait_for_line(Stream::out, is_backup, 3s, quiet_from))
        << server.transcript();

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path() / "backups"))
        left.insert("backups/" + entry.path().filename().string());
    // Of the four backups the last two remain. A set is compared because a directory is listed in
    // no particular order.
    EXPECT_EQ(left, (std::set<std::string>{written[2], written[3], "backups/notes.txt"}));
    const auto newest = dir.read(written[3]);
    ASSERT_TRUE(newest);
    // The edit at (3, 4, 5) is stored as 4 * 256 + 5 * 16 + 3, which is 1107, followed by the
    // block's id 9.
    EXPECT_NE(newest->find("[1107,9]"), std::string::npos) << "the edit of x 3 is in the newest";

    auto status =
        type(server, "status", [](const std::string& l) { return l.starts_with("Memory:"); });
    ASSERT_TRUE(status) << server.transcript();
    const Texts& lines = *status;
    ASSERT_EQ(lines.size(), 7u) << server.transcript();
    EXPECT_EQ(lines[0], "Players:     1 (no limit)");
    EXPECT_TRUE(lines[1].starts_with("Uptime:      ")) << lines[1];
    // Four backups were made, yet the world file does not exist: a backup neither writes it nor
    // counts as a save, and Ann, still in, has caused no save by leaving.
    EXPECT_EQ(lines[2], "World file:  world.json, not written yet");
    EXPECT_EQ(lines[3], "Last save:   none since the start");
    EXPECT_TRUE(lines[4].starts_with("Last backup: " + written[3] + ", ")) << lines[4];
    EXPECT_EQ(lines[5], "Backups:     every 0.02 minutes, the newest 2 kept");
    EXPECT_TRUE(lines[6].ends_with(" resident")) << lines[6];
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

}  // namespace
}  // namespace tessaly::e2e
