// The codec's hot paths: one "pos" decoded per client message, one "snap"
// encoded ten times a second, one "welcome" per admission.
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/client_msg.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {
namespace {

void decode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto msg = decode_client_msg(text);
        benchmark::DoNotOptimize(msg);
    }
}

// A "pos" as clients send it with rounded values, and one with every
// coordinate at full double precision.
void BM_DecodePos(benchmark::State& state) {
    decode(state, R"({"t":"pos","d":"over","x":10.5,"y":64,"z":-3.25,"yw":1.57,"pt":-0.2})");
}
BENCHMARK(BM_DecodePos);

void BM_DecodePosFullPrecision(benchmark::State& state) {
    decode(state, R"({"t":"pos","d":"over","x":-123.45678901234567,"y":64.50000000000001,)"
                  R"("z":987.6543210987654,"yw":1.5707963267948966,"pt":-0.20000000000000004})");
}
BENCHMARK(BM_DecodePosFullPrecision);

// Positions with full double precision, as clients compute them.
std::vector<PlayerInfo> players(std::size_t count) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-5000, 5000), angle(-3.2, 3.2);
    std::vector<PlayerInfo> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({static_cast<std::uint32_t>(i), "player" + std::to_string(i), "over",
                       coord(rng), coord(rng) / 50 + 64, coord(rng), angle(rng), angle(rng)});
    return out;
}

void BM_EncodeSnap1000(benchmark::State& state) {
    const ServerMsg msg = server::Snap{players(1000)};
    for (auto _ : state) {
        auto text = encode_server_msg(msg);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeSnap1000)->Unit(benchmark::kMicrosecond);

void BM_EncodeWelcome100kEdits(benchmark::State& state) {
    std::mt19937 rng(11);
    server::Welcome w;
    w.pid = 3;
    w.seed = 12345;
    w.time = 0.3;
    w.players = players(8);
    // 100,000 edits over 400 chunks of 250 cells.
    for (int chunk = 0; chunk < 400; ++chunk) {
        auto& pairs = w.edits[chunk % 3 == 0 ? "nether" : "over"]
                             [std::to_string(chunk % 20 - 10) + "," + std::to_string(chunk / 20)];
        for (int cell = 0; cell < 250; ++cell)
            pairs.emplace_back(static_cast<std::uint32_t>(rng() % 24576),
                               static_cast<std::uint16_t>(rng() % 300));
    }
    w.state = Json{};
    const ServerMsg msg = std::move(w);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = encode_server_msg(msg);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeWelcome100kEdits)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
