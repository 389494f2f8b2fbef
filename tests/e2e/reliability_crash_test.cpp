// kill -9 of the whole server at random moments while a player edits blocks,
// sometimes right as a save starts: after every restart the world file loads
// and holds every edit of the last save that completed before the kill.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

const std::string config = R"({"seed":42,"world":"world.json"})";
constexpr int kills = 10;
constexpr int edits_per_step = 20;

// Edits as the welcome lists them: "dim|chunk key|cell index" -> block id.
using Edits = std::map<std::string, std::uint64_t>;

std::string edit_key(int x, int y, int z) {
    const auto cell = static_cast<std::uint32_t>(y * 256 + (z & 15) * 16 + (x & 15));
    return "over|" + std::to_string(x >> 4) + "," + std::to_string(z >> 4) + "|" +
           std::to_string(cell);
}

// A world file with many edits, so that a save takes long enough to be hit.
std::string big_world(Edits& edits) {
    std::string chunks;
    for (int cx = 0; cx < 100; ++cx) {
        std::string pairs;
        for (int i = 0; i < 200; ++i) {
            const int cell = 90 * 256 + i;  // height 90, away from the test's edits
            pairs += (i ? "," : "") + std::string("[") + std::to_string(cell) + ",1]";
            edits["over|" + std::to_string(cx) + ",50|" + std::to_string(cell)] = 1;
        }
        chunks +=
            (cx ? "," : "") + std::string("\"") + std::to_string(cx) + ",50\":[" + pairs + "]";
    }
    return R"({"edits":{"over":{)" + chunks + R"(}},"seed":42,"time":0.5})";
}

Edits welcome_edits(const std::string& welcome) {
    Edits out;
    auto v = parse(welcome);
    if (!v || !v->is_object()) return out;
    for (const auto& [dim, chunks] : v->at("edits").as_object())
        for (const auto& [chunk, pairs] : chunks.as_object())
            for (const auto& pair : pairs.as_array())
                out[std::string(dim) + "|" + std::string(chunk) + "|" +
                    std::to_string(pair.as_array()[0].to_number<std::uint64_t>())] =
                    pair.as_array()[1].to_number<std::uint64_t>();
    return out;
}

// Sends one step's edits, each at a place no other step touches.
Edits edit_step(WsClient& c, int round, int step) {
    Edits sent;
    const int y = 2 + round * 3 + step;
    const int id = 100 + round * 10 + step;
    for (int x = 0; x < edits_per_step; ++x) {
        c.send(R"({"t":"set","d":"over","x":)" + std::to_string(x) + R"(,"y":)" +
               std::to_string(y) + R"(,"z":-3,"id":)" + std::to_string(id) + "}");
        sent[edit_key(x, y, -3)] = static_cast<std::uint64_t>(id);
    }
    return sent;
}

bool is_saved_line(const std::string& line) {
    return line.starts_with("World saved: ");
}

std::size_t saved_lines(const ServerProcess& s) {
    auto lines = s.lines(Stream::out);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_saved_line));
}

TEST(ReliabilityCrash, KilledAtRandomTheWorldKeepsEveryCompletedSave) {
    auto dir = std::make_shared<TempDir>();
    Edits saved;
    dir->write("world.json", big_world(saved));
    const auto seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int raced = 0, raced_saved = 0;

    for (int round = 0; round <= kills; ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        ServerProcess server({.config = config}, dir);
        {
            WsClient builder(server.port());
            const auto welcome = builder.join("Builder");
            ASSERT_EQ(type_of(welcome), "welcome") << server.transcript();
            const Edits loaded = welcome_edits(*welcome);
            std::size_t missing = 0;
            for (const auto& [key, id] : saved) {
                auto found = loaded.find(key);
                if (found == loaded.end() || found->second != id) ++missing;
            }
            ASSERT_EQ(missing, 0u) << "edits of a completed save are gone";
            EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
            if (round == kills) {
                std::printf(
                    "%d kills: %d right after a save began (%d of those saves completed), "
                    "%d amid edits; %zu edits checked after the last restart\n",
                    kills, raced, raced_saved, kills - raced, saved.size());
                break;
            }

            // Saved for sure: the last player leaves and the save is announced.
            auto first = edit_step(builder, round, 0);
            ASSERT_TRUE(builder.sync());
            builder.close();
            ASSERT_TRUE(server.wait_for_line(Stream::out, is_saved_line, backstop))
                << server.transcript();
            saved.insert(first.begin(), first.end());
        }
        WsClient builder(server.port());
        ASSERT_EQ(type_of(builder.join("Builder")), "welcome");
        auto second = edit_step(builder, round, 1);
        ASSERT_TRUE(builder.sync());
        const bool race_the_save = round % 2 == 0;  // half the kills race a save
        if (race_the_save) {
            ++raced;
            builder.drop();  // the leave saves; the kill lands before, during or after it
            std::this_thread::sleep_for(Millis(rng() % 40));
        } else {
            edit_step(builder, round, 2);  // still in flight when the kill comes
            std::this_thread::sleep_for(Millis(rng() % 200));
        }
        server.child().kill_all();
        ASSERT_TRUE(server.wait_exit(backstop));
        // A save counts as completed only once its line was out before the kill.
        if (saved_lines(server) == 2) {
            ++raced_saved;
            saved.insert(second.begin(), second.end());
        }
    }
}

}  // namespace
}  // namespace tessaly::e2e
