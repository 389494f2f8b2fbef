/*
 * Feeds client messages into a Hub that holds three admitted players, then checks what the hub
 * stores and which texts reach whom. Messages go through handle(), which picks the sender's
 * outbox; the recording outboxes collect what is sent, and take() empties them so that the next
 * check starts from nothing. Tables with a before_lock column also call check_before_lock, then
 * hand the message on whatever the answer was, so the handler's own refusal is tested too. Loops
 * reuse one hub, so they reset the edits, the dirty mark or a position where a result depends on
 * it.
 */
#include "game/game_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "recording_outbox.hpp"

namespace tessaly {
namespace {

using testkit::add_player;
using testkit::RecordingOutbox;
using Texts = std::vector<std::string>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Ann (pid 1) sends; Bea (2) and Cyd (3) look on.
class GameMessages : public ::testing::Test {
protected:
    // A pid without a player is given the stray outbox, so an answer to a sender who was not
    // admitted would show up there.
    void handle(ClientMsg msg, std::uint32_t from = 1) {
        hub.on_message(from, msg,
                       hub.players().count(from) ? hub.players().at(from).outbox : stray);
    }

    // Moves a player by a real Pos message, so later reach checks read what the Pos handler
    // stored.
    void place(std::uint32_t pid, std::string d, double x, double y, double z) {
        handle(client::Pos{std::move(d), x, y, z, 0, 0}, pid);
    }

    // Sums what is still waiting in the outboxes, so texts a test expects must be taken before
    // this is called.
    void expect_silence() {
        EXPECT_EQ(ann->size() + bea->size() + cyd->size() + stray->size(), 0u);
    }

    // Must stay declared above the outboxes: their initializers add players to this hub, and
    // members are initialized in declaration order.
    Hub hub{{}, true, 1};
    std::shared_ptr<RecordingOutbox> ann = add_player(hub, 1, "Ann");
    std::shared_ptr<RecordingOutbox> bea = add_player(hub, 2, "Bea");
    // Cyd stands in another dimension and 500 away, so a relay that reaches her shows that neither
    // dimension nor distance limits it.
    std::shared_ptr<RecordingOutbox> cyd = add_player(hub, 3, "Cyd", "end", 500, 0, 0);
    std::shared_ptr<RecordingOutbox> stray = testkit::make_recording_outbox();
};

TEST_F(GameMessages, PosTakesAnyDimensionAndSendsNothing) {
    handle(client::Pos{"moon", 1.5, -2.0, 3.25, 90.0, -45.0});
    const Player& p = hub.players().at(1);
    EXPECT_EQ(p.d, "moon");
    EXPECT_EQ((std::vector<double>{p.x, p.y, p.z, p.yw, p.pt}),
              (std::vector<double>{1.5, -2.0, 3.25, 90.0, -45.0}));
    // A position from pid 9 must not create a player: the count stays at the three of the fixture.
    handle(client::Pos{"over", 1, 1, 1, 1, 1}, 9);  // no such player
    EXPECT_EQ(hub.players().size(), 3u);
    expect_silence();
}

TEST_F(GameMessages, SetIsRecordedAndRelayedToOthersOnlyForAcceptedDimensionAndHeight) {
    struct Case {
        std::string d;
        std::int32_t y;
        bool before_lock, recorded;
    };
    // The dimension is judged before the lock, the height only by the handler: y 0 and 96 pass the
    // first check and still go unrecorded, while 1 and 95 are accepted. Dimension names are
    // case-sensitive, so "Over" is refused.
    const std::vector<Case> cases = {
        {"over", 1, true, true},    {"nether", 95, true, true}, {"end", 40, true, true},
        {"Over", 40, false, false}, {"moon", 40, false, false}, {"", 40, false, false},
        {"over", 0, true, false},   {"over", 96, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d + " at " + std::to_string(c.y));
        // Without this reset an edit or dirty mark from an earlier case would make a refused one
        // look recorded.
        HubTestAccess::clear_edits(hub);
        HubTestAccess::mark_saved(hub);
        ClientMsg msg = client::Set{c.d, -17, c.y, 5, 3};
        EXPECT_EQ(check_before_lock(msg), c.before_lock);
        handle(msg);
        EXPECT_EQ(hub.dirty(), c.recorded);
        EXPECT_EQ(hub.edits().empty(), !c.recorded);
        // The sender gets no echo of a Set; the others learn from "by" who made it.
        EXPECT_EQ(ann->take(), Texts{});
        const Texts relayed = c.recorded ? Texts{R"({"t":"set","d":")" + c.d + R"(","x":-17,"y":)" +
                                                 std::to_string(c.y) + R"(,"z":5,"id":3,"by":1})"}
                                         : Texts{};
        EXPECT_EQ(bea->take(), relayed);
        EXPECT_EQ(cyd->take(), relayed);
    }
}

TEST_F(GameMessages, ChatIsCutToTwoHundredScalarsAndBlankTextIsDropped) {
    struct Case {
        std::string what, sent;
        std::optional<std::string> relayed;
    };
    // The limit counts scalars, not bytes: 199 letters and two "é" are 201 scalars in 203 bytes,
    // and cutting to 200 keeps one whole "é". The cut comes before the test for blank text, so 200
    // spaces followed by "late" lose the word and are dropped. Spaces around other text are kept.
    const std::vector<Case> cases = {
        {"250 letters", std::string(250, 'a'), std::string(200, 'a')},
        {"cut inside multibyte text", std::string(199, 'a') + "éé", std::string(199, 'a') + "é"},
        {"spaces around kept", "  hi  ", "  hi  "},
        {"quote and control", "a\"\x01", R"(a\"\u0001)"},
        {"empty", "", std::nullopt},
        {"spaces only", "     ", std::nullopt},
        {"unicode white space only", "\t\u3000\u00a0\n", std::nullopt},
        {"blank within the first 200", std::string(200, ' ') + "late", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientMsg msg = client::Chat{c.sent};
        EXPECT_EQ(check_before_lock(msg), c.relayed.has_value());
        // The handler gets a fresh message with the full text, so its cutting is tested apart from
        // the check above.
        handle(client::Chat{c.sent});
        const Texts expected =
            c.relayed ? Texts{R"({"t":"chat","pid":1,"name":"Ann","msg":")" + *c.relayed + "\"}"}
                      : Texts{};
        // Unlike a Set, chat comes back to its sender too.
        EXPECT_EQ(ann->take(), expected);
        EXPECT_EQ(bea->take(), expected);
        EXPECT_EQ(cyd->take(), expected);
    }
}

TEST_F(GameMessages, ChatOfAMissingPlayerIsDropped) {
    handle(client::Chat{"hello"}, 9);
    expect_silence();
}

TEST_F(GameMessages, StateIsStoredUnderTheNameKeyAndSendsNothing) {
    // The capital "Ë" shows that the key is lowered beyond ASCII: the state is looked up under
    // "zoë".
    add_player(hub, 4, "ZoË");
    handle(client::State{Json{std::int64_t{5}}}, 4);
    handle(client::State{Json{}}, 4);  // null replaces the earlier value
    // A null state is a stored value, not a removal, so the lookup still finds an entry.
    ASSERT_NE(hub.states().find("zoë"), nullptr);
    EXPECT_EQ(*hub.states().find("zoë"), Json{});
    EXPECT_TRUE(hub.dirty());

    // Clears the mark left by the first two states; otherwise the message from pid 9 could not be
    // shown to leave the hub clean.
    HubTestAccess::mark_saved(hub);
    handle(client::State{Json{true}}, 9);
    EXPECT_FALSE(hub.dirty());
    EXPECT_EQ(hub.states().size(), 1u);
    expect_silence();
}

TEST_F(GameMessages, KeptStatesStayWithinTheirBoundPlayersAlreadyKeptGoOnSaving) {
    // Name keys "a".."e"; a state of n characters takes 1 + n + 2 bytes.
    const std::size_t limit = 256 * 1024;
    // The bound is 262,144 bytes, and an eighth of it, 32,768, is the reserve for replacements,
    // which makes 294,912 at most.
    hub.set_states_limit(limit);
    for (std::uint32_t pid = 10; pid < 15; ++pid)
        add_player(hub, pid, std::string(1, char('a' + pid - 10)));
    auto state_of = [](std::size_t n) { return client::State{Json{std::string(n, 's')}}; };
    // Gives the length of the kept string, or 0 when nothing is kept under the key. The states
    // here are strings, as std::get requires.
    auto kept = [&](char key) -> std::size_t {
        const Json* state = hub.states().find(std::string(1, key));
        return state ? std::get<std::string>(state->v).size() : 0;
    };
    ::testing::internal::CaptureStderr();
    handle(state_of(100'000), 10);
    handle(state_of(100'000), 11);
    // 200,006 + 63,003 = 263,009 bytes, which is over 262,144.
    handle(state_of(63'000), 12);  // beyond the bound: not kept
    EXPECT_EQ(kept('c'), 0u);
    EXPECT_EQ(hub.states().bytes(), 2 * 100'003u);
    // 200,006 + 50,003 = 250,009 bytes, so a refused player may try again with a smaller state.
    handle(state_of(50'000), 12);  // fits
    EXPECT_EQ(kept('c'), 50'000u);
    // 250,009 + 20,003 = 270,012 bytes. This is below the bound plus reserve, but the reserve is
    // not open to a new name.
    handle(state_of(20'000), 13);  // nor one that would take the total beyond it
    EXPECT_EQ(kept('d'), 0u);
    // A kept name may replace its state: smaller, or larger within the reserve.
    handle(state_of(90'000), 10);
    EXPECT_EQ(kept('a'), 90'000u);
    // The total goes from 240,009 to 270,009 bytes: over the bound, yet allowed because "a" is
    // already kept.
    handle(state_of(120'000), 10);
    EXPECT_EQ(kept('a'), 120'000u);
    // This would make 310,009 bytes. The refusal leaves the earlier 120,000 characters in place
    // instead of removing them.
    handle(state_of(160'000), 10);  // beyond the bound and its reserve of an eighth
    EXPECT_EQ(kept('a'), 120'000u);
    EXPECT_LE(hub.states().bytes(), limit + limit / 8);
    // Room for a whole state again ends the episode; the next one is told anew.
    handle(state_of(1), 10);
    handle(state_of(1), 11);
    // The two small states brought the total down to 50,011 bytes; this one and the next raise it
    // to 190,017. Sending the last one twice replaces it and adds nothing.
    handle(state_of(70'000), 13);
    handle(state_of(70'000), 14);
    handle(state_of(70'000), 14);
    handle(state_of(75'000), 15);  // nobody plays as pid 15: nothing
    add_player(hub, 15, "f");
    // 190,017 + 75,003 = 265,020 bytes, so "f" is refused and a second episode begins.
    handle(state_of(75'000), 15);
    EXPECT_EQ(kept('f'), 0u);
    std::istringstream err(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    const std::string full =
        "WARNING: Saved player states have reached states_max_mib (0 MiB) "
        "\u2013 states of new players are not kept until there is room";
    // One line for each episode, not for each refusal: c, d and the 160,000 characters of a share
    // the first, f gets the second. The limit of a quarter MiB is shown as 0.
    EXPECT_EQ(lines, (Texts{full, full}));
    expect_silence();
}

TEST_F(GameMessages, HitReachesOnlyTheTargetWithinReachWithClampedValues) {
    struct Case {
        std::string what;
        std::uint32_t target;
        std::string d;
        double x, y, z, dmg, kx, kz;
        bool r, before_lock;
        std::optional<std::string> delivered;
    };
    const std::string plain = R"({"t":"hit","from":1,"dmg":4.0,"kx":1.5,"kz":-2.0})";
    // Ann stays at the origin of "over". Reach is 8, or 80 when r is set, both inclusive and
    // measured in three dimensions: (5, 5, 5) is about 8.66 away and fails. Damage must be finite
    // and above zero or the hit is refused before the lock, whereas 50 is lowered to 12. Knockback
    // is limited to 12 either way, and a non-finite part becomes 0 without losing the hit.
    const std::vector<Case> cases = {
        {"next to", 2, "over", 1, 0, 0, 4, 1.5, -2, false, true, plain},
        {"exactly 8.0", 2, "over", 8, 0, 0, 4, 1.5, -2, false, true, plain},
        {"8.5 away", 2, "over", 8.5, 0, 0, 4, 1.5, -2, false, true, std::nullopt},
        {"height counts", 2, "over", 5, 5, 5, 4, 1.5, -2, false, true, std::nullopt},
        {"ranged at 80", 2, "over", 0, 0, -80, 4, 1.5, -2, true, true, plain},
        {"ranged at 80.5", 2, "over", 0, 0, 80.5, 4, 1.5, -2, true, true, std::nullopt},
        {"other dimension", 2, "nether", 1, 0, 0, 4, 1.5, -2, false, true, std::nullopt},
        {"oneself", 1, "over", 0, 0, 0, 4, 1.5, -2, false, true, std::nullopt},
        {"missing target", 9, "over", 0, 0, 0, 4, 1.5, -2, false, true, std::nullopt},
        {"far target position", 2, "over", inf, 0, 0, 4, 1.5, -2, true, true, std::nullopt},
        {"zero damage", 2, "over", 1, 0, 0, 0, 1.5, -2, false, false, std::nullopt},
        {"negative damage", 2, "over", 1, 0, 0, -3, 1.5, -2, false, false, std::nullopt},
        {"infinite damage", 2, "over", 1, 0, 0, inf, 1.5, -2, false, false, std::nullopt},
        {"NaN damage", 2, "over", 1, 0, 0, nan, 1.5, -2, false, false, std::nullopt},
        {"clamped", 2, "over", 1, 0, 0, 50, -30, 5, false, true,
         R"({"t":"hit","from":1,"dmg":12.0,"kx":-12.0,"kz":5.0})"},
        {"non-finite knockback", 2, "over", 1, 0, 0, 0.5, nan, -inf, false, true,
         R"({"t":"hit","from":1,"dmg":0.5,"kx":0.0,"kz":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        place(2, c.d, c.x, c.y, c.z);
        ClientMsg msg = client::Hit{c.target, c.dmg, c.kx, c.kz, c.r};
        EXPECT_EQ(check_before_lock(msg), c.before_lock);
        handle(msg);
        EXPECT_EQ(bea->take(), c.delivered ? Texts{*c.delivered} : Texts{});
        // Bea's outbox has just been emptied, so this shows that neither the attacker nor the
        // onlooker is told.
        expect_silence();
    }
}

TEST_F(GameMessages, HitFromAMissingAttackerIsDropped) {
    handle(client::Hit{2, 4, 0, 0, false}, 9);
    expect_silence();
}

TEST_F(GameMessages, DiedTellsEveryoneAndPdeadGoesToAllButTheDead) {
    struct Case {
        std::uint32_t by;
        std::string text;
    };
    // A killer is named only if the pid belongs to another player; one's own pid and the absent 99
    // give the plain text.
    const std::vector<Case> cases = {
        {2, "\u2694 Ann was slain by Bea"},
        {1, "\u2620 Ann died"},
        {99, "\u2620 Ann died"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.by);
        handle(client::Died{c.by});
        const std::string sys = R"({"t":"sys","msg":")" + c.text + "\"}";
        const std::string pdead = R"({"t":"pdead","pid":1})";
        EXPECT_EQ(ann->take(), Texts{sys});
        // The order matters in this comparison: the chat line comes first, then pdead, which the
        // dead player does not get.
        EXPECT_EQ(bea->take(), (Texts{sys, pdead}));
        EXPECT_EQ(cyd->take(), (Texts{sys, pdead}));
    }
    handle(client::Died{2}, 9);
    expect_silence();
}

// Deaths reach the players only: their console stays quiet.
TEST_F(GameMessages, ChatIsLoggedEscapedAndDeathsAreNot) {
    // The name starts with an escape character, so a death line printed raw would put a control
    // sequence on the console.
    add_player(hub, 4, "\x1b[2JEve");
    ::testing::internal::CaptureStdout();
    handle(client::Chat{"  hi \u202eall  "});
    handle(client::Chat{"   "});  // dropped: not logged either
    handle(client::Died{4});
    handle(client::Died{1}, 4);
    handle(client::Died{4}, 4);
    handle(client::Chat{"ghost"}, 9);
    // The whole output is compared, so this one line also proves the blank chat, the deaths and
    // pid 9 printed nothing. Of the three spaces after the name, two belong to the message.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<Ann>   hi \\u202eall  \n");
}

// Builds a drop that is acceptable with a count of at least 1 and the default arguments; the
// optional throw numbers stay unset.
client::Drop drop_msg(std::uint16_t n, std::string d = "over", double x = 3.5) {
    client::Drop drop;
    drop.d = std::move(d);
    drop.x = x;
    drop.y = 70;
    drop.z = -2.5;
    drop.item = 12;
    drop.n = n;
    return drop;
}

TEST_F(GameMessages, DropIsRefusedBeforeTheLockForBadDimensionPositionOrCount) {
    const std::vector<client::Drop> refused = {
        drop_msg(0),
        drop_msg(1, "Over"),
        drop_msg(1, "moon"),
        drop_msg(1, "over", nan),
        drop_msg(1, "over", inf),
        [] {
            auto d = drop_msg(1);
            d.z = -inf;
            return d;
        }(),
    };
    for (const auto& drop : refused) {
        ClientMsg msg = drop;
        EXPECT_FALSE(check_before_lock(msg));
        handle(msg);
    }
    EXPECT_TRUE(hub.drops().empty());
    // A refused drop must not use up a gid either.
    EXPECT_EQ(hub.next_gid(), 0u);
    EXPECT_FALSE(hub.dirty());
    expect_silence();
}

TEST_F(GameMessages, DropIsAnnouncedToAllAndStoredCappedWithoutItsThrowNumbers) {
    while (hub.tick() < 321) hub.on_tick();
    // Empties the boxes of anything the ticks sent, so the comparisons below see the drop alone.
    for (auto* box : {ann.get(), bea.get(), cyd.get()}) box->take();
    // The highest 32-bit gid is still handed out, and the counter then wraps round to 0.
    HubTestAccess::set_next_gid(hub, 4294967295u);
    auto drop = drop_msg(100);
    drop.dur = 7;
    drop.vx = 0.1;
    drop.pd = 2;
    handle(drop);

    const Texts announced = {
        R"({"t":"drop","gid":4294967295,"d":"over","x":3.5,"y":70.0,"z":-2.5,"item":12,"n":64,"dur":7.0,"vx":0.1,"pd":2.0})"};
    EXPECT_EQ(ann->take(), announced);
    EXPECT_EQ(bea->take(), announced);
    EXPECT_EQ(cyd->take(), announced);
    EXPECT_EQ(hub.next_gid(), 0u);
    EXPECT_TRUE(hub.dirty());

    ASSERT_EQ(hub.drops().count(4294967295u), 1u);
    const StoredDrop& stored = hub.drops().at(4294967295u);
    EXPECT_EQ(stored.born, 321u);
    // The count of 100 is capped to 64 both here and in the announcement. dur is kept, while vx
    // and pd went out to the players but are not stored.
    EXPECT_EQ(stored.info, testkit::stored_info(4294967295u, "over", 3.5, 70, -2.5, 12, 64, 7.0));

    handle(drop_msg(1));
    EXPECT_EQ(hub.drops().at(0).info.n, 1);
}

TEST_F(GameMessages, DropAtTheLimitEvictsTheOldestFirstInOrderWithGoneBeforeDrop) {
    while (hub.tick() < 50) hub.on_tick();  // new drops are born after gids 500 and 700
    for (auto* box : {ann.get(), bea.get(), cyd.get()}) box->take();
    for (std::uint32_t gid = 0; gid < MAX_DROPS; ++gid) {
        // Gids 500 and 700 share the lowest birth tick, 3; the others start at 10. The tie must
        // fall to the lower gid, so 500 goes first.
        const std::uint64_t born = (gid == 500 || gid == 700) ? 3 : 10 + gid;
        HubTestAccess::drops(hub)[gid] =
            StoredDrop{testkit::stored_info(gid, "over", 0, 0, 0), born};
    }
    HubTestAccess::set_next_gid(hub, static_cast<std::uint32_t>(MAX_DROPS));
    handle(drop_msg(1));

    EXPECT_EQ(hub.drops().size(), MAX_DROPS);
    EXPECT_EQ(hub.drops().count(500), 0u);
    EXPECT_EQ(hub.drops().count(700), 1u);
    EXPECT_EQ(hub.drops().count(1000), 1u);
    const Texts expected = {
        R"({"t":"gone","gid":500})",
        R"({"t":"drop","gid":1000,"d":"over","x":3.5,"y":70.0,"z":-2.5,"item":12,"n":1})"};
    EXPECT_EQ(ann->take(), expected);
    EXPECT_EQ(bea->take(), expected);

    // The hub is full again, so 700 goes now, as the one drop left that was born at tick 3.
    handle(drop_msg(1));
    EXPECT_EQ(hub.drops().count(700), 0u);
    EXPECT_EQ(ann->tags(), (Texts{"gone", "drop"}));
}

TEST_F(GameMessages, TakeWithinHorizontalRadiusRemovesTheDropOnce) {
    struct Case {
        std::string what, d;
        double x, y, z;
        bool taken;
    };
    // Height is ignored and 32 is inclusive. On the diagonal, 22.6² + 22.6² = 1021.52, just under
    // 32² = 1024. NaN must end in a refusal.
    const std::vector<Case> cases = {
        {"31.9 across and 50 higher", "over", 31.9, 114, 0, true},
        {"diagonal just inside", "over", 22.6, 64, -22.6, true},
        {"exactly 32.0", "over", 0, 64, 32, true},
        {"32.1 across", "over", 32.1, 64, 0, false},
        {"other dimension", "nether", 1, 64, 0, false},
        {"non-finite position", "over", nan, 64, 0, false},
    };
    place(1, "over", 0, 64, 0);
    std::uint32_t gid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HubTestAccess::mark_saved(hub);
        HubTestAccess::drops(hub)[gid] =
            StoredDrop{testkit::stored_info(gid, c.d, c.x, c.y, c.z), 0};
        handle(client::Take{gid});
        // The second Take finds the drop gone, so the players still get a single "gone".
        handle(client::Take{gid});
        EXPECT_EQ(hub.drops().count(gid), c.taken ? 0u : 1u);
        EXPECT_EQ(hub.dirty(), c.taken);
        const Texts gone =
            c.taken ? Texts{R"({"t":"gone","gid":)" + std::to_string(gid) + R"(,"by":1})"}
                    : Texts{};
        EXPECT_EQ(ann->take(), gone);
        EXPECT_EQ(bea->take(), gone);
        EXPECT_EQ(cyd->take(), gone);
        // Refused drops stay in the hub, so each case needs a gid of its own.
        ++gid;
    }
}

TEST_F(GameMessages, TakeOfAnUnknownDropOrByAMissingPlayerChangesNothing) {
    // Written straight into the map, which leaves the hub clean, so a dirty mark later could only
    // come from the messages.
    HubTestAccess::drops(hub)[5] = StoredDrop{testkit::stored_info(5, "over", 0, 0, 0), 0};
    handle(client::Take{6});
    handle(client::Take{5}, 9);
    EXPECT_EQ(hub.drops().size(), 1u);
    EXPECT_FALSE(hub.dirty());
    expect_silence();
}

TEST_F(GameMessages, JoinOfAnAdmittedPlayerIsIgnoredAndPingIsAnswered) {
    handle(client::Join{"Other", ""});
    EXPECT_EQ(hub.players().size(), 3u);
    expect_silence();
    handle(client::Ping{1e16});
    // The pong goes to the sender alone, and a large time stamp comes back in exponent form.
    EXPECT_EQ(ann->take(), Texts{R"({"t":"pong","ts":1e+16})"});
    expect_silence();
}

}  // namespace
}  // namespace tessaly
