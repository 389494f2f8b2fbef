// The tick composes "snap" from each player's kept element: a kept element
// must never outlive a change of the fields it shows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_messages.hpp"
#include "game/hub.hpp"
#include "game/tick.hpp"
#include "game_test_support.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {
namespace {

// NaN differs from itself under ==, while 0.0 equals -0.0. Both are used below because a kept text
// guarded by plain == would go wrong on them.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The snap written afresh from the players' fields.
std::string fresh_snap(const std::vector<PlayerInfo>& players) {
    std::vector<std::string> texts;
    for (const auto& p : players) {
        texts.emplace_back();
        append_snap_entry(texts.back(), p.pid, p.d, p.x, p.y, p.z, p.yw, p.pt);
    }
    // The views are taken after the loop: growing the vector can move its strings, and views made
    // earlier would dangle.
    const std::vector<std::string_view> entries(texts.begin(), texts.end());
    return snap_text(entries);
}

// The changes pile up on one player, so each row starts from the fields the previous one left and
// their order matters.
TEST(PlayerSnapEntry, FollowsEveryFieldItShows) {
    Player player;
    player.pid = 3;
    player.name = "Ann";
    const auto fresh = [&player] {
        std::string text;
        append_snap_entry(text, player.pid, player.d, player.x, player.y, player.z, player.yw,
                          player.pt);
        return text;
    };
    struct Change {
        const char* what;
        void (*apply)(Player&);
    };
    // "nethes" has the length of "nether", which catches a check of the length alone. The -0.0 and
    // 0.0 rows compare equal, and nextafter moves z by a single representable step.
    const Change changes[] = {
        {"nothing", [](Player&) {}},
        {"x", [](Player& p) { p.x = 10.5; }},
        {"y", [](Player& p) { p.y = 64; }},
        {"z", [](Player& p) { p.z = -3.25; }},
        {"yw", [](Player& p) { p.yw = 1.57; }},
        {"pt", [](Player& p) { p.pt = -0.2; }},
        {"d", [](Player& p) { p.d = "nether"; }},
        {"d of the same length", [](Player& p) { p.d = "nethes"; }},
        {"pid", [](Player& p) { p.pid = 4; }},
        {"x to -0.0 and back", [](Player& p) { p.x = -0.0; }},
        {"x back to 0.0", [](Player& p) { p.x = 0.0; }},
        {"y to NaN", [](Player& p) { p.y = nan; }},
        {"z to a neighbouring double", [](Player& p) { p.z = std::nextafter(p.z, 0.0); }},
        {"the name, which snap does not show", [](Player& p) { p.name = "Bea"; }},
    };
    for (const auto& change : changes) {
        change.apply(player);
        EXPECT_EQ(player.snap_entry(), fresh()) << change.what;
        // The second call has no change before it, so it checks the element as kept by the first.
        EXPECT_EQ(player.snap_entry(), fresh()) << change.what << ", asked twice";
    }
}

TEST(TickSnap, MatchesTheFreshTextWhetherPlayersMoveByPosOrOtherwise) {
    Hub hub({}, true, 1);
    auto ann = testkit::add_player(hub, 0, "Ann");
    testkit::add_player(hub, 5, "Bea", "nether", 1.5, 64, -3);
    testkit::add_player(hub, 9, "Cid", "end", -7, 70, 2);
    // Built from the hub's own players in the order the hub iterates them, so the order of the
    // entries is compared too.
    const auto expected = [&hub] {
        std::vector<PlayerInfo> infos;
        for (const auto& [pid, player] : hub.players()) infos.push_back(player.info());
        return fresh_snap(infos);
    };
    const auto pos = [&hub](std::uint32_t pid, std::string d, double x) {
        ClientMsg msg = client::Pos{std::move(d), x, 65, 2.5, 0.5, -0.5};
        hub.on_message(pid, msg, hub.players().at(pid).outbox);
    };

    // Step 0 changes nothing and covers the players as they were added.
    for (int step = 0; step < 6; ++step) {
        switch (step) {
            case 1:
                pos(5, "over", 100.25);
                break;
            case 2:
                pos(0, "end", -0.0);
                pos(0, "end", 3.0);
                break;  // the later one counts
            case 3:
                // Written straight into the player, past on_message: the snap must notice this as
                // well.
                HubTestAccess::players(hub).at(9).x = 12.75;
                break;
            case 4:
                pos(9, "over", 1e16);
                HubTestAccess::players(hub).at(9).pt = nan;
                break;
            case 5:
                hub.on_leave(5);
                break;
        }
        // Whatever was queued before is thrown away, so that texts.front() is the first text of
        // this tick.
        ann->take();
        hub.on_tick();
        const auto texts = ann->take();
        // Fatal, because front() on an empty list is undefined.
        ASSERT_FALSE(texts.empty()) << "step " << step;
        EXPECT_EQ(texts.front(), expected()) << "step " << step;
    }
}

}  // namespace
}  // namespace tessaly
