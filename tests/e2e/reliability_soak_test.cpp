// A short soak: waves of players join, move, build, chat and leave (some with
// a Close frame, some by dropping the connection) while the next wave is
// already playing. Afterwards nobody is left over: the status reply counts no
// players, every join line has its leave line, and memory is back near its
// start. scripts/soak.sh runs the long version with the load tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <regex>

#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizers.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int waves = 3;
constexpr int players_per_wave = 50;
constexpr auto phase = 3s;  // each wave plays three phases, overlapping its neighbours

struct Wave {
    int number;
    std::vector<std::unique_ptr<WsClient>> players;
    std::vector<int> snaps;
};

std::unique_ptr<Wave> join_wave(std::uint16_t port, int number) {
    auto w = std::make_unique<Wave>();
    w->number = number;
    for (int i = 0; i < players_per_wave; ++i) {
        w->players.push_back(std::make_unique<WsClient>(port));
        auto welcome =
            w->players.back()->join("w" + std::to_string(number) + "p" + std::to_string(i));
        EXPECT_EQ(type_of(welcome), "welcome");
    }
    w->snaps.assign(players_per_wave, 0);
    return w;
}

// One round of play for everyone on the field, and what they received read off.
void play(std::deque<std::unique_ptr<Wave>>& field, int round) {
    for (auto& w : field) {
        for (int i = 0; i < players_per_wave; ++i) {
            auto& c = *w->players[i];
            const std::string x = std::to_string(i + round % 7), z = std::to_string(w->number * 3);
            c.send(R"({"t":"pos","d":"over","x":)" + x + R"(,"y":40,"z":)" + z +
                   R"(,"yw":0.5,"pt":0})");
            if (round % 5 == i % 5)
                c.send(R"({"t":"set","d":"over","x":)" + x + R"(,"y":20,"z":)" + z + R"(,"id":3})");
            if (round % 25 == i % 25) c.send(R"({"t":"chat","msg":"wave )" + z + "\"}");
            for (int k = 0; k < 10000; ++k) {
                auto m = c.next(0ms);
                if (!m) break;
                if (type_of(*m) == "snap") ++w->snaps[i];
            }
        }
    }
}

void leave(Wave& w) {
    for (int i = 0; i < players_per_wave; ++i) {
        if (i % 2) {
            w.players[i]->close();
        } else {
            w.players[i]->drop();
        }
    }
    for (int i = 0; i < players_per_wave; ++i) {
        EXPECT_GT(w.snaps[i], 0) << "player " << i << " of wave " << w.number << " saw no snap";
        EXPECT_TRUE(w.players[i]->wait_closed(backstop));
    }
}

std::optional<double> players_in_status(std::uint16_t port) {
    auto reply =
        http_exchange(port, "GET / HTTP/1.1\r\nHost: tessaly\r\nConnection: close\r\n\r\n");
    if (!reply) return std::nullopt;
    return number_at(reply->body, "players");
}

TEST(ReliabilitySoak, WavesOfPlayersLeaveNothingBehind) {
    // Every wave's players are new names from one address.
    ServerProcess server{
        {.config = R"({"seed":42,"world":"world.json","new_names_per_address":0})"}};
    const pid_t pid = server.child().pid();
    const auto rss_start = resident_kib(pid).value_or(0);
    std::uint64_t rss_peak = rss_start;

    // Wave k joins at phase 2k and leaves after phase 2k + 2, beside wave k + 1.
    std::deque<std::unique_ptr<Wave>> field;
    int round = 0;
    for (int step = 0; step < 2 * waves; ++step) {
        if (step % 2 == 0 && step / 2 < waves) field.push_back(join_wave(server.port(), step / 2));
        if (step >= 3 && step % 2 == 1) {
            leave(*field.front());
            field.pop_front();
        }
        const auto end = Clock::now() + phase;
        while (Clock::now() < end) {
            play(field, round++);
            std::this_thread::sleep_for(200ms);
        }
        rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
    }
    while (!field.empty()) {
        leave(*field.front());
        field.pop_front();
    }

    EXPECT_TRUE(wait_until([&] { return players_in_status(server.port()) == 0.0; }, backstop))
        << "players left over in the status reply";
    ASSERT_TRUE(server.wait_for_line(
        Stream::out, [](const std::string& l) { return l.starts_with("World saved: "); }, 5s))
        << "the last leave saves the world";

    // Every join line has exactly one leave line with the same name and pid.
    const std::regex line(R"(\[([+-])\] Player (\S+) \((\d+)\) (connected|disconnected))");
    std::map<std::string, int> open;
    int joins = 0;
    for (const auto& l : server.lines(Stream::out)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        const std::string who = m[2].str() + "#" + m[3].str();
        if (m[1] == "+") {
            ++joins;
            EXPECT_EQ(open[who]++, 0) << "joined twice: " << who;
        } else {
            EXPECT_EQ(open[who]--, 1) << "left without joining: " << who;
        }
    }
    EXPECT_EQ(joins, waves * players_per_wave);
    for (const auto& [who, count] : open) EXPECT_EQ(count, 0) << "never left: " << who;

    const auto rss_end = resident_kib(pid).value_or(0);
    std::printf(
        "soak: %d players in %d waves, %d rounds; server RSS %llu KiB at start, %llu at "
        "peak, %llu after\n",
        waves * players_per_wave, waves, round, static_cast<unsigned long long>(rss_start),
        static_cast<unsigned long long>(rss_peak), static_cast<unsigned long long>(rss_end));
    if (memory_figures_meaningful) {
        EXPECT_LT(rss_end, rss_start + 64 * 1024) << "resident memory in KiB did not come back";
    }
}

}  // namespace
}  // namespace tessaly::e2e
