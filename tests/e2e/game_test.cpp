// The in-game messages over the network: who receives what, in which text,
// and what survives in later welcomes and across a restart. The game's tests
// run again with relay batching on: the relays then wait for a write, and
// each player must still get the same texts in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <memory>

#include "game/message_limits.hpp"
#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Texts = std::vector<std::string>;

// The tests drive a real server process through socket clients and compare whole JSON texts, so
// key order and number format count as well as content. This plain configuration feeds the
// fixture's first run and both servers of the restart test. Its seed comes back as "seed":42 in
// each expected welcome, so changing it here means changing those texts too.
const std::string config = R"({"seed":42,"world":"world.json"})";

// std::to_string writes six decimals whatever the locale-free JSON needs, so 8.5 goes out as
// 8.500000. The dimension is pasted in unescaped, so it must hold no quotes or backslashes.
std::string pos(const std::string& d, double x, double y, double z) {
    return R"({"t":"pos","d":")" + d + R"(","x":)" + std::to_string(x) + R"(,"y":)" +
           std::to_string(y) + R"(,"z":)" + std::to_string(z) + R"(,"yw":0,"pt":0})";
}

const std::string batched_config =
    R"({"seed":42,"world":"world.json","relay_batch_ms":50,"compression":true})";

// Ann (pid 0) and Ben (pid 1), both admitted, each past the other's pjoin.
class Game : public ::testing::TestWithParam<std::string> {
protected:
    // The order of the joins fixes the pids that the tests hard-code: Ann 0, Ben 1. Ann's pjoin
    // for Ben is read here because it would otherwise turn up in the first list a test compares.
    void SetUp() override {
        ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
        ASSERT_EQ(type_of(ben.join("Ben")), "welcome");
        ASSERT_EQ(ann.next_game(), R"({"t":"pjoin","pid":1,"name":"Ben"})");
    }
    // Both have seen everything caused so far.
    void settle() {
        ASSERT_TRUE(ann.sync());
        ASSERT_TRUE(ben.sync());
    }
    // The client lives only for this call, so the players already in the game see a pjoin and then
    // a pleave. A test that goes on comparing lists must read past both. A failed join yields an
    // empty text, which fails the comparison instead of throwing.
    std::string welcome_of(const std::string& name) {
        WsClient c(server.port());
        return mask_number(c.join(name).value_or(""), "time");
    }

    // The server is declared before the clients because members are built in this order: its port
    // must exist when they connect. Destruction runs in reverse, so the clients go first. Each
    // test gets a fresh fixture, hence pids and gids starting at 0.
    ServerProcess server{{.config = GetParam()}};
    WsClient ann{server.port()};
    WsClient ben{server.port()};
};

TEST_P(Game, SetReachesTheOthersAndLaterWelcomes) {
    ann.send(R"({"t":"set","d":"nether","x":-17,"y":40,"z":5,"id":0})");
    EXPECT_EQ(ben.next_game(), R"({"t":"set","d":"nether","x":-17,"y":40,"z":5,"id":0,"by":0})");
    EXPECT_EQ(ann.sync(), Texts{}) << "the sender does not get its own set back";

    // Refused: a dimension in the wrong case, and heights outside 1..95.
    ann.send(R"({"t":"set","d":"Over","x":1,"y":10,"z":1,"id":3})");
    ann.send(R"({"t":"set","d":"over","x":1,"y":0,"z":1,"id":3})");
    ann.send(R"({"t":"set","d":"over","x":1,"y":96,"z":1,"id":3})");
    // A valid edit follows the refused ones, so Ann's next text shows that the server still relays
    // after refusing.
    ben.send(R"({"t":"set","d":"end","x":16,"y":10,"z":0,"id":7})");
    EXPECT_EQ(ann.next_game(), R"({"t":"set","d":"end","x":16,"y":10,"z":0,"id":7,"by":1})");
    // Ann sent the refused edits, so her sync comes before Ben's: once it returns, the server has
    // dealt with them and a wrongly relayed one would show in Ben's list.
    EXPECT_EQ(ann.sync(), Texts{});
    EXPECT_EQ(ben.sync(), Texts{}) << "refused edits are not relayed";

    // Edits are grouped by dimension, then by 16 by 16 column, with floor division for negatives:
    // x -17 falls in column -2 at local x 15. The index is y * 256 + local z * 16 + local x, so 40
    // * 256 + 5 * 16 + 15 = 10335, and 10 * 256 = 2560 for the other. Id 0 is stored like any
    // other id.
    EXPECT_EQ(
        welcome_of("Cy"),
        R"({"t":"welcome","pid":2,"seed":42,"time":#,"players":[)"
        R"({"pid":0,"name":"Ann","d":"over","x":0.0,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0},)"
        R"({"pid":1,"name":"Ben","d":"over","x":0.0,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0}],)"
        R"("edits":{"end":{"1,0":[[2560,7]]},"nether":{"-2,0":[[10335,0]]}},"drops":[],"state":null})");
}

TEST_P(Game, ChatGoesToEveryoneCutTo200) {
    std::string long_text;
    for (int i = 0; i < 250; ++i)
        long_text += "\u00e9";  // two bytes each: the cut counts characters
    // No second value means that nothing is relayed. Spaces around a text are kept, but a text of
    // spaces alone is dropped. The long one has 250 characters in 500 bytes; 200 characters are
    // 400 bytes, hence the substr.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  hi there  ", "  hi there  "},
        {long_text, long_text.substr(0, 400)},
        {"quote \" backslash \\ slash / tab \t", "quote \" backslash \\ slash / tab \t"},
        {"     ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [sent, relayed] : cases) {
        SCOPED_TRACE(sent);
        ben.send(R"({"t":"chat","msg":)" + json_string(sent) + "}");
        Texts expected;
        if (relayed)
            expected.push_back(R"({"t":"chat","pid":1,"name":"Ben","msg":)" +
                               json_string(*relayed) + "}");
        // The speaker syncs first, so the chat has been handled by the time Ann's list is taken.
        EXPECT_EQ(ben.sync(), expected) << "the speaker hears itself";
        EXPECT_EQ(ann.sync(), expected);
    }
}

TEST_P(Game, HitsReachOnlyTheTargetWithinReach) {
    ann.send(pos("over", 0, 64, 0));
    ASSERT_TRUE(ann.sync());
    struct Case {
        std::string label;
        double ben_x;
        std::string ben_d;
        std::string hit;  // sent by Ann
        std::optional<std::string> received;
    };
    const std::string plain = R"({"t":"hit","target":1,"dmg":4,"kx":1,"kz":0})";
    // The pairs of distances bracket the limits: 8.0 still counts for melee while 8.5 does not,
    // and "r":true carries 8.5 but not 80.5. In the clamped case damage 50 becomes 12 and kx -30
    // becomes -12, while kz 5 is within bounds and passes unchanged.
    const std::vector<Case> cases = {
        {"melee at exactly 8.0", 8.0, "over", plain,
         R"({"t":"hit","from":0,"dmg":4.0,"kx":1.0,"kz":0.0})"},
        {"melee at 8.5", 8.5, "over", plain, std::nullopt},
        {"ranged at 8.5", 8.5, "over", R"({"t":"hit","target":1,"dmg":4,"kx":1,"kz":0,"r":true})",
         R"({"t":"hit","from":0,"dmg":4.0,"kx":1.0,"kz":0.0})"},
        {"ranged at 80.5", 80.5, "over", R"({"t":"hit","target":1,"dmg":4,"kx":1,"kz":0,"r":true})",
         std::nullopt},
        {"another dimension", 1.0, "nether", plain, std::nullopt},
        {"clamped", 1.0, "over", R"({"t":"hit","target":1,"dmg":50,"kx":-30,"kz":5})",
         R"({"t":"hit","from":0,"dmg":12.0,"kx":-12.0,"kz":5.0})"},
        {"no damage", 1.0, "over", R"({"t":"hit","target":1,"dmg":0,"kx":1,"kz":0})", std::nullopt},
        {"oneself", 1.0, "over", R"({"t":"hit","target":0,"dmg":4,"kx":1,"kz":0})", std::nullopt},
        {"nobody", 1.0, "over", R"({"t":"hit","target":9,"dmg":4,"kx":1,"kz":0})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Positions and hits travel on different connections, which have no order between them.
        // Without the sync below, the hit could be judged against Ben's place from the previous
        // case.
        ben.send(pos(c.ben_d, c.ben_x, 64, 0));
        ASSERT_TRUE(ben.sync()) << "Ben's position is in before Ann strikes";
        ann.send(c.hit);
        ASSERT_EQ(ann.sync(), Texts{}) << "the striker is told nothing";
        EXPECT_EQ(ben.sync(), c.received ? Texts{*c.received} : Texts{});
    }
}

TEST_P(Game, DeathsAreAnnounced) {
    // A killer is named only when "by" is another player who is present; one's own pid and the
    // unknown pid 77 both give the plain text.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"slain by Ben", R"({"t":"died","by":1})", "\u2694 Ann was slain by Ben"},
        {"by oneself", R"({"t":"died","by":0})", "\u2620 Ann died"},
        {"by nobody", R"({"t":"died","by":77})", "\u2620 Ann died"},
    };
    for (const auto& [label, died, text] : cases) {
        SCOPED_TRACE(label);
        ann.send(died);
        const std::string sys = R"({"t":"sys","msg":)" + json_string(text) + "}";
        EXPECT_EQ(ann.sync(), Texts{sys}) << "the dead player gets no pdead";
        EXPECT_EQ(ben.sync(), (Texts{sys, R"({"t":"pdead","pid":0})"}));
    }
}

TEST_P(Game, DropsAreAnnouncedTakenOnceAndStoredWithoutTheirThrow) {
    ann.send(
        R"({"t":"drop","d":"over","x":1.5,"y":64,"z":2.5,"item":5,"n":100,"vx":0.1,"pd":2,"dur":30})");
    // The count 100 is cut to 64. The throw values vx and pd are relayed here, but the welcome
    // further down lists the same drop without them and keeps dur.
    const std::string announced =
        R"({"t":"drop","gid":0,"d":"over","x":1.5,"y":64.0,"z":2.5,"item":5,"n":64,"dur":30.0,"vx":0.1,"pd":2.0})";
    EXPECT_EQ(ann.next_game(), announced) << "the dropper learns the gid too";
    EXPECT_EQ(ben.next_game(), announced);
    // Refused: no count, an unknown dimension.
    ann.send(R"({"t":"drop","d":"over","x":0,"y":64,"z":0,"item":5,"n":0})");
    ann.send(R"({"t":"drop","d":"moon","x":0,"y":64,"z":0,"item":5,"n":1})");
    ann.send(R"({"t":"drop","d":"end","x":0,"y":64,"z":0,"item":6,"n":1})");
    // Gid 1 follows gid 0 directly: the two refused drops used up no number.
    const std::string second =
        R"({"t":"drop","gid":1,"d":"end","x":0.0,"y":64.0,"z":0.0,"item":6,"n":1})";
    EXPECT_EQ(ann.sync(), Texts{second});
    EXPECT_EQ(ben.sync(), Texts{second});

    EXPECT_EQ(
        welcome_of("Cy"),
        R"({"t":"welcome","pid":2,"seed":42,"time":#,"players":[)"
        R"({"pid":0,"name":"Ann","d":"over","x":0.0,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0},)"
        R"({"pid":1,"name":"Ben","d":"over","x":0.0,"y":0.0,"z":0.0,"yw":0.0,"pt":0.0}],"edits":{},"drops":[)"
        R"({"gid":0,"d":"over","x":1.5,"y":64.0,"z":2.5,"item":5,"n":64,"dur":30.0},)"
        R"({"gid":1,"d":"end","x":0.0,"y":64.0,"z":0.0,"item":6,"n":1}],"state":null})");
    // Reading up to the pleave also discards Cy's pjoin, so the exact comparisons below start from
    // empty lists.
    ASSERT_TRUE(ann.next_of("pleave")) << "Cy came and went";
    ASSERT_TRUE(ben.next_of("pleave"));

    // Ben stands 31.9 blocks away horizontally and 50 blocks higher: within reach.
    ben.send(pos("over", 1.5 + 31.9, 114, 2.5));
    // The take is sent twice, yet one "gone" is expected: the second finds no drop and is passed
    // over in silence.
    ben.send(R"({"t":"take","gid":0})");
    ben.send(R"({"t":"take","gid":0})");
    const std::string gone = R"({"t":"gone","gid":0,"by":1})";
    EXPECT_EQ(ben.sync(), Texts{gone}) << "taken once, the taker told too";
    EXPECT_EQ(ann.sync(), Texts{gone});
    // Too far, and in another dimension than the drop.
    ben.send(pos("end", 32.1, 64, 0));
    ben.send(R"({"t":"take","gid":1})");
    ben.send(pos("over", 0, 64, 0));
    ben.send(R"({"t":"take","gid":1})");
    EXPECT_EQ(ben.sync(), Texts{});
    EXPECT_EQ(ann.sync(), Texts{});
}

TEST_P(Game, TheThousandAndFirstDropEvictsTheOldest) {
    ben.close();
    ASSERT_TRUE(ann.next_of("pleave"));
    // One connection may drop only a burst's worth at once: ten players share the thousand.
    // They stay until the end, so that no "pleave" comes in between.
    const int per_player = static_cast<int>(drop_rate.burst);
    std::vector<std::unique_ptr<WsClient>> droppers;
    for (int p = 0; p < 1000 / per_player; ++p) {
        auto& dropper = *droppers.emplace_back(std::make_unique<WsClient>(server.port()));
        ASSERT_EQ(type_of(dropper.join("Dropper" + std::to_string(p))), "welcome");
        for (int i = 0; i < per_player; ++i)
            dropper.send(R"({"t":"drop","d":"over","x":0,"y":64,"z":0,"item":1,"n":1})");
        // Waiting here means that each dropper's share is handled before the next one joins. The
        // longer limit allows for the many relayed texts.
        ASSERT_TRUE(dropper.sync(backstop));
    }
    auto seen = ann.sync(backstop);
    ASSERT_TRUE(seen);
    Texts announced;
    // Ann's list also holds a pjoin for each dropper, so only the drops are counted.
    std::copy_if(seen->begin(), seen->end(), std::back_inserter(announced),
                 [](const std::string& t) { return type_of(t) == "drop"; });
    // This must stop the test on failure, since back() on an empty list is undefined.
    ASSERT_EQ(announced.size(), 1000u);
    EXPECT_EQ(announced.back(),
              R"({"t":"drop","gid":999,"d":"over","x":0.0,"y":64.0,"z":0.0,"item":1,"n":1})");
    ann.send(R"({"t":"drop","d":"over","x":0,"y":64,"z":0,"item":2,"n":1})");
    // The eviction is announced before the new drop, and its "gone" carries no "by" because nobody
    // took it. Gids keep counting up, so the new drop is 1000 and the freed 0 is not reused.
    EXPECT_EQ(
        ann.sync(),
        (Texts{R"({"t":"gone","gid":0})",
               R"({"t":"drop","gid":1000,"d":"over","x":0.0,"y":64.0,"z":0.0,"item":2,"n":1})"}));
}

INSTANTIATE_TEST_SUITE_P(Plain, Game, ::testing::Values(config));
INSTANTIATE_TEST_SUITE_P(Batched, Game, ::testing::Values(batched_config));

TEST(GameRestart, StateEditsAndDropsSurviveARestart) {
    // Both servers share this directory, so the world file written by the first is there for the
    // second.
    auto dir = std::make_shared<TempDir>();
    {
        ServerProcess first({.config = config}, dir);
        WsClient ann(first.port());
        ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
        ann.send(R"({"t":"state","data":{"b":1,"a":[2.50,true],"inv":{"slots":[null,{"id":5}]}}})");
        ann.send(R"({"t":"set","d":"over","x":2,"y":17,"z":-1,"id":0})");
        ann.send(
            R"({"t":"drop","d":"over","x":2.5,"y":18,"z":-0.5,"item":5,"n":3,"dur":30,"vx":1})");
        // The drop was sent last, so its echo shows that the state and the edit before it were
        // handled before the signal goes out.
        ASSERT_EQ(
            ann.sync(),
            Texts{
                R"({"t":"drop","gid":0,"d":"over","x":2.5,"y":18.0,"z":-0.5,"item":5,"n":3,"dur":30.0,"vx":1.0})"});
        first.send_signal(SIGINT);
        // The exit must be complete before the second server reads the world, and a clean one has
        // code 0. The status is tested first because it may be missing.
        auto status = first.wait_exit();
        ASSERT_TRUE(status && status->exited && status->code == 0) << first.transcript();
    }
    ServerProcess second({.config = config}, dir);
    ASSERT_TRUE(
        second.wait_for_line(Stream::out, "World loaded: world.json (1 player states, 1 drops)"))
        << second.transcript();
    WsClient ann(second.port());
    // The saved state belongs to the name, whatever its letter case.
    EXPECT_EQ(
        mask_number(ann.join("ANN").value_or(""), "time"),
        R"({"t":"welcome","pid":0,"seed":42,"time":#,"players":[],)"
        R"("edits":{"over":{"0,-1":[[4594,0]]}},)"
        R"("drops":[{"gid":0,"d":"over","x":2.5,"y":18.0,"z":-0.5,"item":5,"n":3,"dur":30.0}],)"
        R"("state":{"a":[2.5,true],"b":1,"inv":{"slots":[null,{"id":5}]}}})");
}

}  // namespace
}  // namespace tessaly::e2e
