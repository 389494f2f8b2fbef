/*
 * Drives a Hub directly, without sockets: a join goes in through on_join, and the test then
 * compares the pid, the next pid and the exact texts left in a recording outbox. Together the
 * cases fix the order of the checks: bans, then the whitelist, then the player limit, then the
 * password. Later tests cover kicks, leaves and the save they may start. The last groups put a
 * hand-set clock into the password guard and the address budgets, so minutes pass without waiting.
 */
#include "game/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/bans_file.hpp"
#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "hub_test_access.hpp"
#include "protocol/metrics.hpp"
#include "protocol/time_text.hpp"
#include "recording_outbox.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

using testkit::make_recording_outbox;
using testkit::RecordingOutbox;
using testkit::TempDir;

// The denials are compared as whole JSON texts, so key order and punctuation are part of what is
// checked.
const std::string deny_whitelist =
    R"({"t":"deny","msg":"You are not on this server's whitelist."})";
const std::string deny_password =
    R"({"t":"deny","msg":"Wrong password (set in the server's server-config.json)."})";
const std::string deny_playing = R"({"t":"deny","msg":"This name is already playing."})";
const std::string deny_guessed = R"({"t":"deny","msg":"Too many wrong passwords )"
                                 "\u2013"
                                 R"( try again in a minute."})";

// What one join attempt left behind. The pid is empty when the join was refused, and the outbox
// then holds the denial.
struct Joined {
    std::shared_ptr<RecordingOutbox> outbox = make_recording_outbox();
    std::optional<std::uint32_t> pid;
};

// Makes a fresh outbox for the attempt, so texts from two joins cannot mix. The peer is the
// address text that bans, holds and budgets are counted by.
Joined join(Hub& hub, std::string name, std::string pass = "", std::string peer = "127.0.0.1") {
    Joined joined;
    joined.pid = hub.on_join(client::Join{std::move(name), std::move(pass)}, joined.outbox, peer);
    return joined;
}

struct SecondNameCase {
    std::string first, second;
    bool admitted;
};

// Names are cut to 16 characters and then lower-cased before they are compared.
// ABCDEFGHIJKLMNOPqrs and abcdefghijklmnopXYZ both end as abcdefghijklmnop and collide, while the
// last pair differs in its sixteenth character, which is kept. The accented pair shows that
// lower-casing goes beyond ASCII and that the digit falls behind the cut.
TEST(Admission, SecondNameIsAdmittedUnlessItsCutLowerCaseFormIsPlaying) {
    const std::vector<SecondNameCase> cases = {
        {"", "", false},
        {"Alex", "alex", false},
        {"Alex", "ALEX", false},
        {"Alex", "Alexa", true},
        {"Alex", " Alex", true},  // names are not trimmed
        {"ABCDEFGHIJKLMNOPqrs", "abcdefghijklmnopXYZ", false},
        {"ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ1", "éééééééééééééééé2", false},
        {"ABCDEFGHIJKLMNO1", "ABCDEFGHIJKLMNO2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        // The arguments are the whitelist, open mode and the world's seed. A new hub per case
        // makes the first pid 0 again.
        Hub hub({}, true, 1);
        ASSERT_EQ(join(hub, c.first).pid, 0u);
        auto second = join(hub, c.second);
        if (c.admitted) {
            EXPECT_EQ(second.pid, 1u);
            EXPECT_EQ(hub.players().size(), 2u);
        } else {
            EXPECT_EQ(second.pid, std::nullopt);
            EXPECT_EQ(second.outbox->texts(), std::vector<std::string>{deny_playing});
            // The refused join must leave the pid counter where the first join put it.
            EXPECT_EQ(hub.next_pid(), 1u);
            EXPECT_EQ(hub.players().size(), 1u);
        }
    }
}

struct ClosedCase {
    std::map<std::string, std::string> whitelist;
    std::string name, pass;
    std::optional<std::string> deny;  // nothing: admitted
};

// The name is looked up in lower case, so Ann and ANN both find ann, but a leading space makes it
// another name. The password must match exactly, including case and trailing spaces. An empty
// password in the list is a password too: bob gets in with nothing and is refused with x. An empty
// whitelist in closed mode admits no name in these cases.
TEST(Admission, ClosedModeChecksWhitelistThenExactPassword) {
    const std::map<std::string, std::string> list = {{"ann", "Secret"}, {"bob", ""}};
    const std::vector<ClosedCase> cases = {
        {list, "Ann", "Secret", std::nullopt},    {list, "ANN", "Secret", std::nullopt},
        {list, "bob", "", std::nullopt},          {list, "Ann", "secret", deny_password},
        {list, "Ann", "Secret ", deny_password},  {list, "Ann", "Secre", deny_password},
        {list, "Ann", "", deny_password},         {list, "bob", "x", deny_password},
        {list, "carl", "Secret", deny_whitelist}, {list, " ann", "Secret", deny_whitelist},
        {{}, "ann", "", deny_whitelist},          {{}, "", "", deny_whitelist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.pass);
        Hub hub(c.whitelist, false, 1);
        auto joined = join(hub, c.name, c.pass);
        if (c.deny) {
            EXPECT_EQ(joined.pid, std::nullopt);
            EXPECT_EQ(joined.outbox->texts(), std::vector<std::string>{*c.deny});
            EXPECT_EQ(hub.next_pid(), 0u);
            EXPECT_TRUE(hub.players().empty());
        } else {
            EXPECT_EQ(joined.pid, 0u);
            EXPECT_EQ(joined.outbox->tags(), std::vector<std::string>{"welcome"});
        }
    }
}

// Reads the metrics of the whole process, which earlier joins have already raised, so callers
// compare a difference and not a fixed number.
std::uint64_t banned_count() {
    return metrics::server_metrics()
        .denied_joins[static_cast<std::size_t>(DenyReason::banned)]
        .value();
}

TEST(Admission, BansComeBeforeTheWhitelistAndThePassword) {
    Bans bans;
    bans.names["ann"] = NameBan{"Ann", "griefing", ""};
    bans.names["bob"] = NameBan{"Bob", "", ""};
    bans.addresses["203.0.113.7"] = AddressBan{"spam", ""};
    bans.addresses["2001:db8::1"] = AddressBan{};
    const auto ends = std::chrono::system_clock::from_time_t(4102444800);  // 2100-01-01
    bans.names["eve"] = NameBan{"Eve", "spam", "", ban_time_text(ends)};
    const std::string banned = R"({"t":"deny","msg":"You are banned from this server."})";
    const std::string timed = R"({"t":"deny","msg":"You are banned from this server. )"
                              R"(The ban ends )" +
                              moment_text(ends) + R"(. spam"})";
    const std::string griefing =
        R"({"t":"deny","msg":"You are banned from this server. griefing"})";
    const std::string spam = R"({"t":"deny","msg":"You are banned from this server. spam"})";
    struct Case {
        std::string name, pass, peer;
        std::optional<std::string> deny;  // nothing: admitted
    };
    const std::vector<Case> cases = {
        {"ANN", "wrong", "127.0.0.1", griefing},  // by name key, the password never looked at
        {"Bob", "pw", "127.0.0.1", banned},       // no reason given: the sentence alone
        {"Carol", "", "203.0.113.7", spam},       // not whitelisted either: the ban is said
        {"Dave", "pw", "::ffff:203.0.113.7", spam},
        {"Dave", "pw", "2001:DB8:0::1", banned},
        {"Dave", "pw", "203.0.113.70", std::nullopt},
        {"eve", "pw", "127.0.0.1", timed},  // counted as banned, whatever follows the sentence
        {"Anna", "pw", "127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " from " + c.peer);
        Hub hub({{"ann", "pw"}, {"bob", "pw"}, {"dave", "pw"}, {"anna", "pw"}}, false, 1);
        hub.install_bans(bans, "bans.json");
        // Six rounds of two joins make twelve attempts, more than the five wrong passwords that
        // start a hold. The answer must still be the ban, so banned joins do not count as guesses.
        for (int attempt = 0; attempt < 6; ++attempt) {
            auto joined = join(hub, c.name, c.pass, c.peer);
            if (!c.deny) {
                EXPECT_EQ(joined.pid, 0u);
                break;
            }
            // Read between the two joins, so the expected step of one belongs to the second join
            // alone.
            const auto counted = banned_count();
            auto joined_again = join(hub, c.name, c.pass, c.peer);
            EXPECT_EQ(banned_count(), counted + 1);
            EXPECT_EQ(joined.pid, std::nullopt);
            EXPECT_EQ(joined.outbox->texts(), std::vector<std::string>{*c.deny});
            EXPECT_EQ(joined_again.outbox->texts(), std::vector<std::string>{*c.deny});
        }
        // An admitted case leaves the loop after its first join, hence one pid used; the refused
        // ones use none however many times they try.
        EXPECT_EQ(hub.next_pid(), c.deny ? 0u : 1u);
    }
}

// The list is filled on purpose: ann's wrong password and the unlisted zed must both get through
// once the mode is open.
TEST(Admission, OpenModeIgnoresWhitelistAndPassword) {
    Hub hub({{"ann", "Secret"}}, true, 1);
    EXPECT_EQ(join(hub, "ann", "wrong").pid, 0u);
    EXPECT_EQ(join(hub, "zed").pid, 1u);
}

TEST(Admission, FirstWelcomeIsEmptyAndSecondListsTheFirstWhoGetsPjoin) {
    Hub hub({}, true, 42);
    auto ann = join(hub, "Ann");
    // Taking the texts also empties the outbox, so the later check on Ann sees nothing but what
    // Bea's join sent her.
    EXPECT_EQ(
        ann.outbox->take(),
        std::vector<std::string>{
            R"({"t":"welcome","pid":0,"seed":42,"time":0.05,"players":[],"edits":{},"drops":[],"state":null})"});

    auto bea = join(hub, "Bea");
    // The welcome lists the players who were in before, not Bea herself, and she gets no pjoin for
    // her own arrival.
    EXPECT_EQ(
        bea.outbox->texts(),
        std::vector<std::string>{
            R"({"t":"welcome","pid":1,"seed":42,"time":0.05,"players":[{"pid":0,"name":"Ann","d":"over","x":0.0,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0}],"edits":{},"drops":[],"state":null})"});
    EXPECT_EQ(ann.outbox->texts(),
              std::vector<std::string>{R"({"t":"pjoin","pid":1,"name":"Bea"})"});
}

TEST(Admission, WelcomeCarriesEditsStoredDropsAndTheStateOfTheNameKey) {
    Hub hub({}, true, 7);
    LoadedWorld world;
    world.time = 0.5;
    world.drops.push_back(testkit::stored_info(9, "end", 1.5, 2.0, -3.0, 12, 4, 0.25));
    world.states["zoë"] = Json{Json::Object{{"a", Json{std::int64_t{1}}}}};
    hub.install_world(std::move(world));
    // Block x -17 belongs to chunk -2, because the division rounds down and not toward zero; z 5
    // is in chunk 0. That gives the key -2,0 looked for below.
    ASSERT_TRUE(hub.apply_edit("nether", -17, 40, 5, 3));

    // The state was kept under the lower-case key, so the capital spelling, with its non-ASCII
    // letter, has to find it.
    auto joined = join(hub, "ZOË");
    ASSERT_EQ(joined.outbox->size(), 1u);
    const std::string welcome = joined.outbox->texts()[0];
    EXPECT_NE(welcome.find(R"("time":0.5,)"), std::string::npos) << welcome;
    EXPECT_NE(welcome.find(R"("edits":{"nether":{"-2,0":[[)"), std::string::npos) << welcome;
    EXPECT_NE(
        welcome.find(
            R"("drops":[{"gid":9,"d":"end","x":1.5,"y":2.0,"z":-3.0,"item":12,"n":4,"dur":0.25}])"),
        std::string::npos)
        << welcome;
    // The two closing braces after the state also show that it is the last field of the welcome.
    EXPECT_NE(welcome.find(R"("state":{"a":1}})"), std::string::npos) << welcome;
}

TEST(Admission, PlayerIsInsertedWithCutUntrimmedNameAndStartingPlace) {
    Hub hub({}, true, 1);
    // Starts at the largest 32-bit number, so that this one join both uses it as a pid and wraps
    // the counter round to 0.
    HubTestAccess::set_next_pid(hub, 4294967295u);
    const std::string long_name = " Ünïcødé name, long ";  // 20 scalar values
    auto joined = join(hub, long_name);
    ASSERT_EQ(joined.pid, 4294967295u);
    EXPECT_EQ(hub.next_pid(), 0u);

    const Player& p = hub.players().at(4294967295u);
    // The 20 characters are cut to 16, which ends the name after the l of long. The leading space
    // stays and counts as one of them.
    EXPECT_EQ(p.name, " Ünïcødé name, l");
    EXPECT_EQ(p.name_key, " ünïcødé name, l");
    EXPECT_EQ(p.d, "over");
    EXPECT_EQ(p.pid, 4294967295u);
    // The same outbox object, not another with equal contents: what the hub sends this player
    // arrives where the join said.
    EXPECT_EQ(p.outbox, joined.outbox);
    for (double v : {p.x, p.y, p.z, p.yw, p.pt}) EXPECT_EQ(v, 0.0);
}

TEST(Admission, ConsoleEscapesTheNameWhileTheWireCarriesItUnchanged) {
    Hub hub({}, true, 1);
    auto watcher = join(hub, "w");
    // Drops the watcher's own welcome, so that the pjoin and pleave are the whole of what is
    // compared.
    watcher.outbox->take();

    ::testing::internal::CaptureStdout();
    auto joined = join(hub, "\x1b[31mred");
    hub.on_leave(*joined.pid);
    const std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(console,
              "[+] Player \\e[31mred (1) connected\n[-] Player \\e[31mred (1) disconnected\n");
    EXPECT_EQ(watcher.outbox->texts(),
              (std::vector<std::string>{R"({"t":"pjoin","pid":1,"name":"\u001b[31mred"})",
                                        R"({"t":"pleave","pid":1})"}));
}

const std::string deny_full = R"({"t":"deny","msg":"The server is full."})";

struct FullCase {
    const char* what;
    bool open;
    std::string name, pass;
    std::string deny;
};

// A name missing from the whitelist is told just that, and not whether the server is full. A
// listed name hears that it is full whether its password is right or wrong, so a full server gives
// no hint about passwords. In open mode Ann's own name gets the same answer, ahead of the one
// about a name already playing.
TEST(Admission, AFullServerRefusesAfterTheNameIsCheckedAndBeforeThePassword) {
    // Ann is in; the limit is one.
    const std::vector<FullCase> cases = {
        {"open: anyone else", true, "Bob", "", deny_full},
        {"open: Ann's name again", true, "ann", "", deny_full},
        {"a name not on the whitelist learns nothing more", false, "carl", "", deny_whitelist},
        {"a listed name with a wrong password", false, "Bob", "wrong", deny_full},
        {"a listed name with its password", false, "Bob", "Bobpass", deny_full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub hub({{"ann", "Secret"}, {"bob", "Bobpass"}}, c.open, 1);
        hub.set_max_players(1);
        // Open mode ignores this password, so one first join serves both kinds of case.
        ASSERT_EQ(join(hub, "Ann", "Secret").pid, 0u);
        auto refused = join(hub, c.name, c.pass);
        EXPECT_EQ(refused.pid, std::nullopt);
        EXPECT_EQ(refused.outbox->texts(), std::vector<std::string>{c.deny});
        EXPECT_EQ(hub.next_pid(), 1u);
    }
}

// The limit is compared with the players in at the moment of a join. With two allowed, Cy is
// refused until Ann leaves, and then gets pid 2, as the refusal used up no number. Zero means no
// limit.
TEST(Admission, TheLimitCountsThePlayersInAndChangesWhileRunning) {
    Hub hub({}, true, 1);
    EXPECT_EQ(hub.max_players(), 0u) << "no limit unless set";
    hub.set_max_players(2);
    ASSERT_TRUE(join(hub, "Ann").pid);
    ASSERT_TRUE(join(hub, "Bob").pid);
    EXPECT_FALSE(join(hub, "Cy").pid);
    hub.on_leave(0);
    EXPECT_EQ(join(hub, "Cy").pid, 2u) << "a place freed by a leave";
    // Two players are in and one is allowed: both stay, and the next join is refused.
    hub.set_max_players(1);
    EXPECT_EQ(hub.players().size(), 2u) << "a lower limit sends nobody away";
    EXPECT_FALSE(join(hub, "Dee").pid);
    hub.set_max_players(0);
    EXPECT_TRUE(join(hub, "Dee").pid);
}

// The log gives the host the address and the same reason the player was sent. The name comes from
// the client, so its control characters are escaped here as well.
TEST(Admission, ARefusedJoinIsLoggedWithTheAddressAndTheReason) {
    Hub hub({{"ann", "Secret"}}, false, 1);
    ::testing::internal::CaptureStdout();
    join(hub, "\x1b[2JEve", "", "10.0.0.7");
    join(hub, "Ann", "guess", "192.168.1.20");
    EXPECT_EQ(
        ::testing::internal::GetCapturedStdout(),
        "[!] Join refused for \\e[2JEve from 10.0.0.7: You are not on this server's whitelist.\n"
        "[!] Join refused for Ann from 192.168.1.20: Wrong password (set in the server's "
        "server-config.json).\n");
}

// The player can be named without regard to case or by # and the pid. An empty reason is replaced
// by a standard sentence, and the same text goes into the message and into the close, whose code
// 1008 is WebSocket's policy violation.
TEST(Kick, TellsThePlayerWhyThenClosesWithPolicyViolation) {
    struct Case {
        std::string who, reason, told;
    };
    const Case cases[] = {
        {"ANN", "Griefing \u2013 read the rules", "Griefing \u2013 read the rules"},
        {"#0", "", "You were kicked from the server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Hub hub({}, true, 1);
        auto ann = join(hub, "Ann");
        auto bob = join(hub, "Bob");
        ann.outbox->take();
        bob.outbox->take();
        const Player* kicked = hub.kick(c.who, c.reason);
        ASSERT_NE(kicked, nullptr);
        EXPECT_EQ(kicked->pid, 0u);
        EXPECT_EQ(ann.outbox->texts(),
                  std::vector<std::string>{R"({"t":"sys","msg":")" + c.told + R"("})"});
        EXPECT_EQ(ann.outbox->closes(), std::vector<std::string>{"close 1008 " + c.told});
        EXPECT_TRUE(bob.outbox->texts().empty());
        EXPECT_TRUE(bob.outbox->closes().empty());
        // A kick just sends and closes. The player is removed when the connection ends and calls
        // on_leave, so the returned pointer still refers to a player in the hub.
        EXPECT_EQ(hub.players().size(), 2u) << "the leave follows from the connection";
    }
}

TEST(Leave, RemovesThePlayerAndTellsEveryoneElse) {
    Hub hub({}, true, 1);
    auto ann = join(hub, "Ann");
    auto bea = join(hub, "Bea");
    ann.outbox->take();
    bea.outbox->take();

    hub.on_leave(0);
    EXPECT_EQ(hub.players().count(0), 0u);
    EXPECT_TRUE(ann.outbox->texts().empty());
    EXPECT_EQ(bea.outbox->texts(), std::vector<std::string>{R"({"t":"pleave","pid":0})"});

    // The name is free again.
    EXPECT_EQ(join(hub, "ann").pid, 2u);
}

// A leave for a pid the hub does not hold must do no harm: no console line, no player removed, and
// the others are told just the same.
TEST(Leave, UnknownPidPrintsNothingButStillBroadcastsPleave) {
    Hub hub({}, true, 1);
    auto ann = join(hub, "Ann");
    ann.outbox->take();
    ::testing::internal::CaptureStdout();
    hub.on_leave(77);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ann.outbox->texts(), std::vector<std::string>{R"({"t":"pleave","pid":77})"});
    EXPECT_EQ(hub.players().size(), 1u);
}

struct SaveCase {
    const char* what;
    bool dirty, with_path, other_stays, saved;
};

// A save needs three things at once: changes since the last save, a path to write to, and nobody
// left playing. The three other cases take away one of them each.
TEST(Leave, LastPlayerLeavingSavesAChangedWorld) {
    const std::vector<SaveCase> cases = {
        {"last, dirty, path", true, true, false, true},
        {"clean", false, true, false, false},
        {"no world path", true, false, false, false},
        {"another player stays", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto world = dir.path() / "world.json";
        testkit::SaveRig rig;
        Hub hub({}, true, 1, c.with_path ? std::optional(world) : std::nullopt);
        // The hub needs its link to a saver before the leave that may start a save.
        rig.attach(hub);
        auto ann = join(hub, "Ann");
        if (c.other_stays) join(hub, "Bea");
        if (c.dirty) hub.apply_edit("over", 1, 1, 1, 1);

        ::testing::internal::CaptureStdout();
        hub.on_leave(*ann.pid);
        // The save has to be finished before the capture ends and the file is looked for, or the
        // saved line and the file could still be on their way.
        rig.settle(hub);
        const std::string console = ::testing::internal::GetCapturedStdout();

        const std::string saved_line = "World saved: " + world.string() + "\n";
        EXPECT_EQ(console.find(saved_line) != std::string::npos, c.saved) << console;
        EXPECT_EQ(std::filesystem::exists(world), c.saved);
        if (c.saved) {
            EXPECT_FALSE(hub.dirty());
            // The whole output is compared, so the disconnect must be printed before the save.
            EXPECT_EQ(console, "[-] Player Ann (0) disconnected\n" + saved_line);
        }
    }
}

// The comparison must not stop at a zero byte or settle for a common beginning. The string of two
// bytes, a and zero, is built with its length given, since a plain literal would end at the zero.
TEST(SamePassword, ComparesEveryByteAndTheLength) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"Secret", "Secret", true},
        {"Secret", "secret", false},
        {"Secret", "Secre", false},
        {"Secre", "Secret", false},
        {"", "x", false},
        {std::string("a\0", 2), "a",
         false},  // a length difference fails even where padding matches
        {"ab", "ba", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_password(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A clock that stands still until a test moves it. The function it hands out reads the elapsed
// time anew at every call, so changing that field is enough, and it points at this object, which
// therefore has to outlive whoever holds the function.
class FakeClock {
public:
    LoginGuard::Now now() {
        return [this] { return start_ + elapsed; };
    }
    LoginGuard::Clock::duration elapsed{};

private:
    LoginGuard::Clock::time_point start_ = LoginGuard::Clock::time_point{} + std::chrono::hours(1);
};

// A closed server with three listed names whose password guard runs on the fake clock. The clock
// is declared before the hub and so is destroyed after it, because the guard keeps a function that
// points to the clock.
class LoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        HubTestAccess::set_clock(HubTestAccess::login_guard(hub), clock.now());
    }

    // Makes n wrong guesses a second apart and moves the clock after each one: from zero, five
    // guesses fall at seconds 0 to 4 and leave the clock at 5. The answer is checked each time, so
    // a hold that starts too early shows up here.
    void fail_times(std::size_t n, const std::string& peer) {
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(join(hub, "ann", "guess", peer).outbox->texts(),
                      std::vector<std::string>{deny_password});
            clock.elapsed += std::chrono::seconds(1);
        }
    }

    FakeClock clock;
    Hub hub{{{"ann", "Secret"}, {"bob", "Bobpass"}, {"\u202eeve", "x"}}, false, 1};
};

// One guess short of the limit, the right password still works from the same address.
TEST_F(LoginGuardTest, FewerWrongPasswordsThanTheLimitDoNotHoldBack) {
    fail_times(LoginGuard::max_failures - 1, "10.0.0.1");
    EXPECT_EQ(join(hub, "ann", "Secret", "10.0.0.1").pid, 0u);
}

TEST_F(LoginGuardTest, AtTheLimitTheRightPasswordIsRefusedUntilTheMinuteHasPassed) {
    fail_times(LoginGuard::max_failures, "10.0.0.1");  // at seconds 0 to 4

    // The first guess was made at second 0, so at 59 all five are still younger than a minute.
    clock.elapsed = std::chrono::seconds(59);
    EXPECT_EQ(join(hub, "ann", "Secret", "10.0.0.1").outbox->texts(),
              std::vector<std::string>{deny_guessed});
    // No pid was used, so the join from the other address below gets 0.
    EXPECT_EQ(hub.next_pid(), 0u);

    // Other addresses, and names that never reach the password, are unaffected.
    EXPECT_EQ(join(hub, "carl", "", "10.0.0.1").outbox->texts(),
              std::vector<std::string>{deny_whitelist});
    auto other = join(hub, "ann", "Secret", "10.0.0.2");
    EXPECT_EQ(other.pid, 0u);
    // Ann has to leave, or the join at second 60 would be refused because her name is playing.
    hub.on_leave(*other.pid);

    // The guess of second 0 is now exactly a minute old, and that is enough to end the hold.
    clock.elapsed = std::chrono::seconds(60);
    EXPECT_EQ(join(hub, "ann", "Secret", "10.0.0.1").pid, 1u);
}

TEST_F(LoginGuardTest, RefusalsWhileHeldBackDoNotProlongIt) {
    fail_times(LoginGuard::max_failures, "10.0.0.1");
    // These twenty come at second 5. Had they counted as guesses, the hold would last beyond
    // second 60 and the join below would fail.
    for (int i = 0; i < 20; ++i) join(hub, "ann", "guess", "10.0.0.1");
    clock.elapsed = std::chrono::seconds(60);
    EXPECT_EQ(join(hub, "ann", "Secret", "10.0.0.1").pid, 0u);
}

// One row of a running story: the clock is set to the given second and the same join is made the
// given number of times, with the same answer expected for each.
struct GuessStep {
    const char* what;
    int at_second, joins;
    std::string name, pass, peer, answer;  // answer: "welcome" or the deny
};

TEST_F(LoginGuardTest, AGuessedNameIsHeldBackPerAddressThenFromEverywhere) {
    const std::string welcome = "welcome";
    // The rows share one hub and build on each other, so their order matters and the seconds must
    // not go backwards. At second 60 the five guesses of second 0 have run out, which brings the
    // name below twenty and clears the first address.
    const std::vector<GuessStep> steps = {
        {"five guesses for ann", 0, 5, "ann", "guess", "10.0.0.1", deny_password},
        {"ann held back, the right password unchecked", 1, 1, "Ann", "Secret", "10.0.0.1",
         deny_guessed},
        {"another name from that address", 1, 1, "bob", "Bobpass", "10.0.0.1", welcome},
        {"ann from another address", 1, 1, "ann", "Secret", "10.0.0.2", welcome},
        {"ann from her own address", 1, 1, "ann", "Secret", "10.0.0.9", welcome},
        {"more guesses from more addresses", 2, 5, "ann", "guess", "10.0.0.2", deny_password},
        {"and from a third", 3, 5, "ann", "guess", "10.0.0.3", deny_password},
        {"nineteen in all", 4, 4, "ann", "guess", "10.0.0.4", deny_password},
        {"ann below the limit for the name", 5, 1, "ann", "Secret", "10.0.0.5", welcome},
        {"the twentieth guess", 6, 1, "ann", "guess", "10.0.0.5", deny_password},
        {"ann held back from a fresh address", 7, 1, "ann", "Secret", "10.0.0.6", deny_guessed},
        {"other names are not", 7, 1, "bob", "Bobpass", "10.0.0.6", welcome},
        // Her own address has not guessed: the name-wide hold spares it, and no
        // guesser's address ever becomes one.
        {"ann from her own address all the same", 7, 1, "Ann", "Secret", "10.0.0.9", welcome},
        {"but not from one she was admitted from and then guessed", 7, 1, "ann", "Secret",
         "10.0.0.2", deny_guessed},
        {"nor a wrong password from her own address, once", 8, 1, "ann", "guess", "10.0.0.9",
         deny_password},
        {"which then guesses too", 8, 1, "ann", "Secret", "10.0.0.9", deny_guessed},
        {"until a minute after the first guess", 59, 1, "ann", "Secret", "10.0.0.6", deny_guessed},
        {"then ann is admitted", 60, 1, "ann", "Secret", "10.0.0.6", welcome},
        {"from the first address too", 60, 1, "ann", "Secret", "10.0.0.1", welcome},
    };
    ::testing::internal::CaptureStdout();
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.what) + " at " + std::to_string(step.at_second) + " s");
        clock.elapsed = std::chrono::seconds(step.at_second);
        for (int i = 0; i < step.joins; ++i) {
            auto joined = join(hub, step.name, step.pass, step.peer);
            if (step.answer == welcome) {
                ASSERT_TRUE(joined.pid);
                // Leaves at once, so that a later row is not refused for a name already playing.
                hub.on_leave(*joined.pid);
            } else {
                EXPECT_EQ(joined.outbox->texts(), std::vector<std::string>{step.answer});
            }
        }
    }
    std::istringstream console(::testing::internal::GetCapturedStdout());
    std::vector<std::string> holds;
    for (std::string line; std::getline(console, line);) {
        // Lines about joins and leaves start with a bracket and hold lines do not, which leaves
        // just the holds to compare.
        if (!line.starts_with("[")) holds.push_back(line);
    }
    // One line as each hold begins, none for the joins it refuses.
    EXPECT_EQ(
        holds,
        (std::vector<std::string>{
            "Too many wrong passwords for ann from 10.0.0.1 \u2013 joins refused for a minute",
            "Too many wrong passwords for ann from 10.0.0.2 \u2013 joins refused for a minute",
            "Too many wrong passwords for ann from 10.0.0.3 \u2013 joins refused for a minute",
            "Too many wrong passwords for ann from several addresses, the last from "
            "10.0.0.5 \u2013 joins refused from every address for a minute",
        }));
}

// Eight joins are made with a limit of five: the first five are logged as wrong passwords, the
// hold is announced, and the last three print nothing. A client that keeps trying cannot fill the
// console that way.
TEST_F(LoginGuardTest, EachWrongPasswordIsLoggedButNotTheJoinsAHoldRefuses) {
    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < LoginGuard::max_failures + 3; ++i)
        join(hub, "Ann", "guess", "10.0.0.1");
    std::istringstream console(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(console, line);) lines.push_back(line);
    const std::string wrong =
        "[!] Join refused for Ann from 10.0.0.1: Wrong password (set in the server's "
        "server-config.json).";
    // The hold begins with the last guess it counts, and is told after it.
    std::vector<std::string> expected(LoginGuard::max_failures, wrong);
    expected.push_back(
        "Too many wrong passwords for Ann from 10.0.0.1 \u2013 joins refused for a minute");
    EXPECT_EQ(lines, expected);
}

// The character is the right-to-left override, which would turn round the rest of the line in a
// terminal. The hold line is printed separately from the refusal line, so its escaping needs its
// own check.
TEST_F(LoginGuardTest, TheHoldLineEscapesTheName) {
    ::testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < LoginGuard::max_failures; ++i)
        join(hub, "\u202eEve", "", "10.0.0.1");
    std::istringstream console(::testing::internal::GetCapturedStdout());
    std::vector<std::string> holds;
    for (std::string line; std::getline(console, line);) {
        if (!line.starts_with("[")) holds.push_back(line);
    }
    EXPECT_EQ(holds,
              std::vector<std::string>{"Too many wrong passwords for \\u202eEve from 10.0.0.1 "
                                       "\u2013 joins refused for a minute"});
}

TEST(LoginGuard, ForgetsAddressesOnceTheirFailuresAreOld) {
    FakeClock clock;
    LoginGuard guard(clock.now());
    // A different address and name each time, so a thousand entries with one failure each, far
    // from a hold.
    for (int i = 0; i < 1000; ++i) {
        guard.record_failure("10.1." + std::to_string(i), "name" + std::to_string(i));
    }
    EXPECT_EQ(HubTestAccess::tracked(guard), 1000u);
    EXPECT_FALSE(guard.blocked("10.1.1", "name1"));

    // At twice the window all the old failures have run out, and recording a single new one is
    // enough to clear them away in both tables.
    clock.elapsed = 2 * LoginGuard::window;
    guard.record_failure("10.2.0.1", "ann");
    EXPECT_EQ(HubTestAccess::tracked(guard), 1u);
    EXPECT_EQ(HubTestAccess::tracked_names(guard), 1u);
}

TEST(LoginGuard, AFloodOfAddressesAndNamesPushesOutTheStalestOnly) {
    FakeClock clock;
    LoginGuard guard(clock.now());
    // Brings one pair to the limit first, so that there is a hold for the flood to push out.
    for (std::size_t i = 0; i < LoginGuard::max_failures; ++i)
        guard.record_failure("10.0.0.1", "ann");
    ASSERT_TRUE(guard.blocked("10.0.0.1", "ann"));

    // A second later than ann's failures, which makes hers the oldest entry when room is needed.
    clock.elapsed = std::chrono::seconds(1);
    for (std::size_t i = 0; i < 3 * LoginGuard::max_tracked; ++i) {
        const std::string n = std::to_string(i);
        guard.record_failure("10.9." + n, "name" + n);
    }
    // Three times the maximum went in, yet both tables stop at the maximum, so a flood cannot make
    // them grow without end.
    EXPECT_EQ(HubTestAccess::tracked(guard), LoginGuard::max_tracked);
    EXPECT_EQ(HubTestAccess::tracked_names(guard), LoginGuard::max_tracked);
    EXPECT_FALSE(guard.blocked("10.0.0.1", "ann")) << "the stalest entry made room";

    // The newest are kept: four more failures make the last pair's five.
    const std::string last = std::to_string(3 * LoginGuard::max_tracked - 1);
    for (std::size_t i = 1; i < LoginGuard::max_failures; ++i) {
        guard.record_failure("10.9." + last, "name" + last);
    }
    EXPECT_TRUE(guard.blocked("10.9." + last, "name" + last));
}

// The budgets of one address: in open mode new names (no kept state) at
// new_names rate, and the players at once when a limit is set.
class AddressBudgetsTest : public ::testing::Test {
protected:
    // Just the address budgets get the fake clock here; open mode checks no passwords, so the
    // password guard has no part in these tests.
    void SetUp() override {
        HubTestAccess::set_clock(HubTestAccess::address_budgets(hub), clock.now());
    }

    // Joins and leaves at once; the answer's "t", or the deny text.
    std::string visit(const std::string& name, const std::string& peer) {
        auto joined = join(hub, name, "", peer);
        // Leaving at once keeps the name free for the next visit and the number of players out of
        // the result.
        if (joined.pid) {
            hub.on_leave(*joined.pid);
            return "welcome";
        }
        return joined.outbox->texts().empty() ? "" : joined.outbox->texts().front();
    }

    FakeClock clock;
    Hub hub{{}, true, 1};
};

const std::string deny_new_names_json = R"({"t":"deny","msg":"Too many new players from your )"
                                        R"(address )"
                                        "\u2013"
                                        R"( try again later."})";

// An address may bring a fixed number of new names at once, and then gets one more for each 30
// seconds. In this test the budget is used up at second 0, so 29 seconds are too few and 30 allow
// exactly one.
TEST_F(AddressBudgetsTest, NewNamesFromOneAddressRefillOneEveryHalfMinute) {
    ::testing::internal::CaptureStdout();
    for (std::uint32_t i = 0; i < default_new_names_per_address; ++i)
        ASSERT_EQ(visit("bot" + std::to_string(i), "10.0.0.1"), "welcome") << i;
    EXPECT_EQ(visit("bot-late", "10.0.0.1"), deny_new_names_json);
    EXPECT_EQ(visit("bot-later", "10.0.0.1"), deny_new_names_json);
    EXPECT_EQ(hub.next_pid(), default_new_names_per_address) << "a refused join takes no pid";

    // A name the world has kept a state for is no new name; another address has its own budget.
    auto ann = join(hub, "Ann", "", "10.0.0.2");
    // Sending a state before leaving makes the world keep one under her name, and from then on ann
    // is a known name for other addresses too.
    ClientMsg state = client::State{Json{true}};
    hub.on_message(*ann.pid, state, ann.outbox);
    hub.on_leave(*ann.pid);
    EXPECT_EQ(visit("ann", "10.0.0.1"), "welcome");
    EXPECT_EQ(visit("carl", "10.0.0.2"), "welcome");

    clock.elapsed = std::chrono::seconds(29);
    EXPECT_EQ(visit("bot-late", "10.0.0.1"), deny_new_names_json);
    clock.elapsed = std::chrono::seconds(30);
    EXPECT_EQ(visit("bot-late", "10.0.0.1"), "welcome");
    // The one name that had been earned back went to bot-late, so the next new name has to wait
    // again.
    EXPECT_EQ(visit("bot-later", "10.0.0.1"), deny_new_names_json);

    std::istringstream console(::testing::internal::GetCapturedStdout());
    std::vector<std::string> told;
    for (std::string line; std::getline(console, line);)
        if (line.starts_with("Too many")) told.push_back(line);
    // Once as each run of refusals begins, not for every refused join.
    const std::string line =
        "Too many new names from 10.0.0.1 \u2013 joins under names never seen "
        "before refused from it for now";
    // Two runs of refusals, two lines: the first covers the denials at seconds 0 and 29, and the
    // admitted bot-late ends it. Ann's visit in between does not, since hers is no new name.
    EXPECT_EQ(told, (std::vector<std::string>{line, line}));
}

TEST_F(AddressBudgetsTest, ANameThatCameInLatelyIsNoNewNameWhenItComesBack) {
    // A friend whose client has sent no state yet leaves and comes back, many times.
    for (int i = 0; i < 3 * static_cast<int>(default_new_names_per_address); ++i)
        ASSERT_EQ(visit("Guest", "10.0.0.1"), "welcome") << i;
    // Starts at 1 because Guest has used one place, so these names fill the budget exactly.
    for (std::uint32_t i = 1; i < default_new_names_per_address; ++i)
        ASSERT_EQ(visit("bot" + std::to_string(i), "10.0.0.1"), "welcome") << i;
    EXPECT_EQ(visit("bot-late", "10.0.0.1"), deny_new_names_json) << "Guest took one, once";
    EXPECT_EQ(visit("guest", "10.0.0.1"), "welcome");
    // Lately seen names are remembered for each address, so here Guest is new and is paid for from
    // the other address's budget.
    EXPECT_EQ(visit("Guest", "10.0.0.2"), "welcome") << "another address brings it anew";
}

TEST_F(AddressBudgetsTest, WhitelistedNamesAndALiftedLimitBringAnyNumber) {
    Hub closed{{{"ann", ""}}, false, 1};
    HubTestAccess::set_clock(HubTestAccess::address_budgets(closed), clock.now());
    for (std::uint32_t i = 0; i <= 2 * default_new_names_per_address; ++i) {
        auto joined = join(closed, "ann", "", "10.0.0.1");
        ASSERT_TRUE(joined.pid) << i;
        closed.on_leave(*joined.pid);
    }
    // Zero lifts the limit. The loop below brings twice the default number of names and one more,
    // all of them new and from one address.
    hub.set_address_limits({.new_names = 0});
    for (std::uint32_t i = 0; i <= 2 * default_new_names_per_address; ++i)
        ASSERT_EQ(visit("bot" + std::to_string(i), "10.0.0.1"), "welcome") << i;
}

// An IPv6 address counts by its first 64 bits, since a single household usually holds such a whole
// network: 2001:db8:1:2::5 and 2001:db8:1:2:ffff::1 share a count, while 2001:db8:1:3::5 has its
// own. A mapped IPv4 address counts as the plain one.
TEST_F(AddressBudgetsTest, PlayersAtOnceAreCountedPerAddressAnIPv6OnePerNetwork) {
    hub.set_address_limits({.max_players = 2});
    const std::string full = R"({"t":"deny","msg":"Too many players from your address are already )"
                             R"(playing."})";
    struct Case {
        const char* label;
        std::vector<std::string> in;  // admitted first, from these addresses
        std::string peer;
        bool admitted;
    };
    const Case cases[] = {
        {"two from one address", {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", false},
        {"a mapped IPv4 address is the same", {"10.0.0.1", "10.0.0.1"}, "::ffff:10.0.0.1", false},
        {"another address", {"10.0.0.1", "10.0.0.1"}, "10.0.0.2", true},
        {"one IPv6 /64",
         {"2001:db8:1:2::5", "2001:db8:1:2:aaaa::9"},
         "2001:db8:1:2:ffff::1",
         false},
        {"the next /64", {"2001:db8:1:2::5", "2001:db8:1:2::6"}, "2001:db8:1:3::5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Hub fresh{{}, true, 1};
        fresh.set_address_limits({.max_players = 2});
        std::vector<std::uint32_t> in;
        // The names differ, so a refusal can come from the count per address and not from a name
        // already playing.
        for (std::size_t i = 0; i < c.in.size(); ++i)
            in.push_back(*join(fresh, "p" + std::to_string(i), "", c.in[i]).pid);
        auto joined = join(fresh, "newcomer", "", c.peer);
        EXPECT_EQ(joined.pid.has_value(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(joined.outbox->texts(), std::vector<std::string>{full});
            // The count follows the players who are in, so one leave opens one place, even when
            // the two players came from different addresses of one network.
            fresh.on_leave(in.front());  // one leaves: one more fits
            EXPECT_TRUE(join(fresh, "newcomer", "", c.peer).pid);
        }
    }
}

// An entry is kept while a player from that address is in or while its budget is still filling up,
// because forgetting it sooner would hand the address a fresh budget.
TEST_F(AddressBudgetsTest, AnAddressWithNoPlayerIsForgottenOnceItsBudgetsAreFullAgain) {
    AddressBudgets& budgets = HubTestAccess::address_budgets(hub);
    for (int i = 0; i < 3; ++i) visit("bot" + std::to_string(i), "10.0.0." + std::to_string(i));
    EXPECT_EQ(HubTestAccess::tracked(budgets), 3u) << "their new-name budgets are still refilling";
    auto stays = join(hub, "stays", "", "10.0.0.9");
    clock.elapsed = AddressBudgets::idle_kept;
    visit("later", "10.0.0.20");
    EXPECT_EQ(HubTestAccess::tracked(budgets), 2u)
        << "the idle three are gone, the player's and the newcomer's stay";
    clock.elapsed = 2 * AddressBudgets::idle_kept;
    // No join follows this time: the count has to fall from two to one through the leave alone.
    hub.on_leave(*stays.pid);
    EXPECT_EQ(HubTestAccess::tracked(budgets), 1u);
}

}  // namespace
}  // namespace tessaly
