// The tick's snapshot at 1,000 players, under the hub's lock ten times a
// second: joined from the players' kept elements, and what a "pos" pays to
// keep its player's element written.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "game/game_messages.hpp"
#include "game/hub.hpp"
#include "game/tick.hpp"
#include "hub_test_access.hpp"

namespace tessaly {
namespace {

class NoopOutbox : public Outbox {
public:
    void send(SharedText text) override { benchmark::DoNotOptimize(text.get()); }
};

// Positions at full double precision, as clients compute them.
client::Pos random_pos(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> coord(-5000, 5000), angle(-3.2, 3.2);
    return client::Pos{"over",     coord(rng), coord(rng) / 50 + 64,
                       coord(rng), angle(rng), angle(rng)};
}

struct World {
    Hub hub{{}, true, 1};
    OutboxPtr outbox = std::make_shared<NoopOutbox>();
    std::mt19937_64 rng{7};

    explicit World(int players) {
        for (std::uint32_t pid = 0; pid < std::uint32_t(players); ++pid) {
            Player player;
            player.pid = pid;
            player.name = "player" + std::to_string(pid);
            player.name_key = player.name;
            player.outbox = outbox;
            HubTestAccess::players(hub).emplace(pid, std::move(player));
            move(pid);
        }
    }
    void move(std::uint32_t pid) {
        ClientMsg msg = random_pos(rng);
        hub.on_message(pid, msg, outbox);
    }
};

// Nobody moved since the last tick: the snapshot only joins the elements.
void BM_TickSnapshotStill(benchmark::State& state) {
    World world(int(state.range(0)));
    world.hub.on_tick();
    for (auto _ : state) world.hub.on_tick();
}
BENCHMARK(BM_TickSnapshotStill)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Every player moved by direct field changes, which no "pos" handler saw:
// the tick writes every element itself, as the whole encoding did.
void BM_TickSnapshotAllMovedUnseen(benchmark::State& state) {
    World world(int(state.range(0)));
    double shift = 0;
    for (auto _ : state) {
        state.PauseTiming();
        shift += 0.125;
        for (auto& [pid, player] : HubTestAccess::players(world.hub)) player.x += shift;
        state.ResumeTiming();
        world.hub.on_tick();
    }
}
BENCHMARK(BM_TickSnapshotAllMovedUnseen)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One "pos" under the lock, its element written with it.
void BM_PosMessage(benchmark::State& state) {
    World world(1000);
    std::vector<ClientMsg> messages;
    for (int i = 0; i < 1024; ++i) messages.emplace_back(random_pos(world.rng));
    std::size_t i = 0;
    for (auto _ : state) {
        ClientMsg msg = messages[i & 1023];
        world.hub.on_message(std::uint32_t(i % 1000), msg, world.outbox);
        ++i;
    }
}
BENCHMARK(BM_PosMessage);

}  // namespace
}  // namespace tessaly
