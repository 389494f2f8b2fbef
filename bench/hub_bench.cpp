// The hub's own operations, all run under its lock: a broadcast to a full
// server, block edits and the edits' share a save takes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "game/hub.hpp"
#include "hub_test_access.hpp"

namespace tessaly {
namespace {

class NoopOutbox : public Outbox {
public:
    void send(SharedText text) override { benchmark::DoNotOptimize(text.get()); }
};

Hub hub_with_players(int count) {
    Hub hub({}, true, 1);
    auto outbox = std::make_shared<NoopOutbox>();
    for (int pid = 0; pid < count; ++pid) {
        Player player;
        player.pid = std::uint32_t(pid);
        player.name = "player" + std::to_string(pid);
        player.name_key = player.name;
        player.outbox = outbox;
        HubTestAccess::players(hub).emplace(player.pid, std::move(player));
    }
    return hub;
}

// Serialising once and fanning out to 1,000 players; the message's size is
// the argument, and only the one serialisation may grow with it.
void BM_Broadcast1000(benchmark::State& state) {
    Hub hub = hub_with_players(1000);
    const server::Sys msg{std::string(std::size_t(state.range(0)), 'x')};
    for (auto _ : state) hub.broadcast(msg);
    state.SetItemsProcessed(state.iterations() * 1000);  // items: recipients
}
BENCHMARK(BM_Broadcast1000)->Arg(16)->Arg(64 * 1024);

// The fan-out alone, with an already serialised text.
void BM_BroadcastText1000(benchmark::State& state) {
    Hub hub = hub_with_players(1000);
    const SharedText text = make_text(std::string(std::size_t(state.range(0)), 'x'));
    for (auto _ : state) hub.broadcast_text(text);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BroadcastText1000)->Arg(16)->Arg(64 * 1024);

struct Block {
    std::int32_t x, y, z;
};

std::vector<Block> random_blocks(std::size_t count, int radius) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> horizontal(-radius, radius), height(1, 95);
    std::vector<Block> blocks(count);
    for (auto& b : blocks) b = {horizontal(random), height(random), horizontal(random)};
    return blocks;
}

// Edits scattered over a 1,000-block square, into a hub that fills as it runs.
void BM_ApplyEdit(benchmark::State& state) {
    Hub hub({}, true, 1);
    const auto blocks = random_blocks(1 << 16, 500);
    std::size_t i = 0;
    for (auto _ : state) {
        const Block& b = blocks[i++ & 0xFFFF];
        benchmark::DoNotOptimize(hub.apply_edit("over", b.x, b.y, b.z, 3));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyEdit);

// The argument is the number of edits held: the chunks a save shares
// under the lock instead of copying the edits.
void BM_ShareEdits(benchmark::State& state) {
    Hub hub({}, true, 1);
    for (const Block& b : random_blocks(std::size_t(state.range(0)), 500))
        hub.apply_edit("over", b.x, b.y, b.z, 3);
    for (auto _ : state) {
        SharedEdits shared = HubTestAccess::edits(hub).share();
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(BM_ShareEdits)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// An edit right after a save shared the chunks: the chunk it falls in is
// copied first (1,000,000 edits, about 250 to a chunk).
void BM_ApplyEditAfterAShare(benchmark::State& state) {
    Hub hub({}, true, 1);
    for (const Block& b : random_blocks(1000000, 500)) hub.apply_edit("over", b.x, b.y, b.z, 3);
    const auto blocks = random_blocks(1 << 16, 500);
    std::size_t i = 0;
    SharedEdits shared;  // held like a save in flight holds it
    for (auto _ : state) {
        state.PauseTiming();
        shared = HubTestAccess::edits(hub).share();
        state.ResumeTiming();
        const Block& b = blocks[i++ & 0xFFFF];
        benchmark::DoNotOptimize(hub.apply_edit("over", b.x, b.y, b.z, 3));
    }
}
BENCHMARK(BM_ApplyEditAfterAShare)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaly
