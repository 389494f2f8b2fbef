// Texts composed in one piece for speed (the elements of "snap", which the
// tick joins from each player's kept element, and the players of "welcome")
// must be what the general writer gives, and a kept element must never
// outlive a change of the fields it shows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "game/game_messages.hpp"
#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/server_msg.hpp"
#include "game/tick.hpp"

namespace tessaly {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::string encoded_snap(const std::vector<PlayerInfo>& players) {
    return encode_server_msg(server::Snap{players});
}

std::string joined_snap(const std::vector<PlayerInfo>& players) {
    std::vector<std::string> texts;
    for (const auto& p : players) {
        texts.emplace_back();
        append_snap_entry(texts.back(), p.pid, p.d, p.x, p.y, p.z, p.yw, p.pt);
    }
    const std::vector<std::string_view> entries(texts.begin(), texts.end());
    return snap_text(entries);
}

TEST(SnapText, JoinedElementsAreTheEncodedMessage) {
    const std::vector<PlayerInfo> players = {
        {0, "", "over", 0.0, 0.0, 0.0, 0.0, 0.0},
        {1, "", "nether", -0.0, 64.5, -1234.5678901234567, 1.5707963267948966, -0.2},
        {4294967295u, "", "end", 1e16, 2.5e-7, -1e-6, 1234567.0, 0.00001},
        {7, "", "over", nan, inf, -inf, 1.7976931348623157e308, 5e-324},
        // Dimensions the client may send: long, escaped, non-ASCII, empty.
        {8, "", std::string(40, 'd'), 1, 2, 3, 4, 5},
        {9, "", "a\"b\\c\n\x01", 1, 2, 3, 4, 5},
        {10, "", "caf\xc3\xa9/", 1, 2, 3, 4, 5},
        {11, "", "", 1, 2, 3, 4, 5},
    };
    for (std::size_t n = 0; n <= players.size(); ++n) {
        const std::vector<PlayerInfo> some(players.begin(), players.begin() + n);
        EXPECT_EQ(joined_snap(some), encoded_snap(some)) << n << " players";
    }
    EXPECT_EQ(joined_snap({players[1], players[3]}),
              R"({"t":"snap","p":[[1,"nether",-0.0,64.5,-1234.5678901234567,1.5707963267948966,)"
              R"(-0.2],[7,"over",null,null,null,1.7976931348623157e+308,5e-324]]})");
}

// The players of "welcome", each key and value written one call at a time.
std::string players_by_writer(const std::vector<PlayerInfo>& players) {
    std::string text;
    JsonWriter out(text);
    out.begin_array();
    for (const auto& p : players) {
        out.begin_object();
        out.key("pid");
        out.unsigned_integer(p.pid);
        out.key("name");
        out.string(p.name);
        out.key("d");
        out.string(p.d);
        for (auto [key, value] : {std::pair{"x", p.x}, {"y", p.y}, {"z", p.z}, {"yw", p.yw},
                                  {"pt", p.pt}}) {
            out.key(key);
            out.number(value);
        }
        out.end_object();
    }
    out.end_array();
    return text;
}

std::string welcome_players(const std::vector<PlayerInfo>& players) {
    server::Welcome welcome;
    welcome.players = players;
    const std::string text = encode_server_msg(welcome);
    const std::size_t begin = text.find(R"("players":)") + 10;
    return text.substr(begin, text.find(R"(,"edits":)") - begin);
}

TEST(WelcomePlayers, AreWhatTheWriterGivesKeyByKey) {
    std::string longest_name;
    for (int i = 0; i < 16; ++i) longest_name += "\xf0\x9f\x98\x80";
    const std::vector<PlayerInfo> players = {
        {0, "Ann", "over", 0.0, 64.5, -0.0, 1.57, -0.2},
        {4294967295u, "", "", nan, inf, -inf, 1e16, 2.5e-7},
        {2, longest_name, std::string(32, 'd'), -1234.5678901234567, 1, 2, 3, 4},
        // Past the lengths composed in one piece, and texts that need escapes.
        {3, longest_name + "x", "over", 1, 2, 3, 4, 5},
        {4, "Bea", std::string(33, 'd'), 1, 2, 3, 4, 5},
        {5, "q\"uote\\", "over", 1, 2, 3, 4, 5},
        {6, "tab\t", "ne\x01ther", 1, 2, 3, 4, 5},
        {7, "caf\xc3\xa9", "a/b", 1, 2, 3, 4, 5},
    };
    for (std::size_t n = 0; n <= players.size(); ++n) {
        const std::vector<PlayerInfo> some(players.begin(), players.begin() + n);
        EXPECT_EQ(welcome_players(some), players_by_writer(some)) << n << " players";
    }
}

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
        EXPECT_EQ(player.snap_entry(), fresh()) << change.what << ", asked twice";
    }
}

TEST(TickSnap, MatchesTheEncodedMessageWhetherPlayersMoveByPosOrOtherwise) {
    Hub hub({}, true, 1);
    auto ann = testkit::add_player(hub, 0, "Ann");
    testkit::add_player(hub, 5, "Bea", "nether", 1.5, 64, -3);
    testkit::add_player(hub, 9, "Cid", "end", -7, 70, 2);
    const auto expected = [&hub] {
        std::vector<PlayerInfo> infos;
        for (const auto& [pid, player] : hub.players()) infos.push_back(player.info());
        return encoded_snap(infos);
    };
    const auto pos = [&hub](std::uint32_t pid, std::string d, double x) {
        ClientMsg msg = client::Pos{std::move(d), x, 65, 2.5, 0.5, -0.5};
        hub.on_message(pid, msg, hub.players().at(pid).outbox);
    };

    for (int step = 0; step < 6; ++step) {
        switch (step) {
            case 1: pos(5, "over", 100.25); break;
            case 2: pos(0, "end", -0.0); pos(0, "end", 3.0); break;  // the later one counts
            case 3: HubTestAccess::players(hub).at(9).x = 12.75; break;
            case 4: pos(9, "over", 1e16); HubTestAccess::players(hub).at(9).pt = nan; break;
            case 5: hub.on_leave(5); break;
        }
        ann->take();
        hub.on_tick();
        const auto texts = ann->take();
        ASSERT_FALSE(texts.empty()) << "step " << step;
        EXPECT_EQ(texts.front(), expected()) << "step " << step;
    }
}

}  // namespace
}  // namespace tessaly
