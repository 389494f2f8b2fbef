// The codec's hot paths: one "pos" decoded per client message, one "snap"
// encoded ten times a second, one "welcome" per admission.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_msg.hpp"
#include "protocol/edits.hpp"
#include "protocol/edits_json.hpp"
#include "protocol/json_writer.hpp"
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

// Every element written anew, then joined: the tick's snap when every
// player moved without a "pos".
void BM_EncodeSnap1000(benchmark::State& state) {
    const std::vector<PlayerInfo> all = players(1000);
    std::vector<std::string> texts(all.size());
    std::vector<std::string_view> entries(all.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            const PlayerInfo& p = all[i];
            texts[i].clear();
            append_snap_entry(texts[i], p.pid, p.d, p.x, p.y, p.z, p.yw, p.pt);
            entries[i] = texts[i];
        }
        auto text = snap_text(entries);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeSnap1000)->Unit(benchmark::kMicrosecond);

// The welcome at a full server: its players are most of it.
void BM_EncodeWelcome1000Players(benchmark::State& state) {
    server::Welcome w;
    w.pid = 3;
    w.seed = 12345;
    w.time = 0.3;
    w.players = players(1000);
    w.edits_json = std::make_shared<const std::string>("{}");
    const ServerMsg msg = std::move(w);
    for (auto _ : state) {
        auto text = encode_server_msg(msg);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeWelcome1000Players)->Unit(benchmark::kMicrosecond);

// The welcome of a world strewn with drops: each one's members, written by field.
void BM_EncodeWelcome10kDrops(benchmark::State& state) {
    server::Welcome w;
    w.pid = 3;
    w.edits_json = std::make_shared<const std::string>("{}");
    for (std::uint32_t i = 0; i < 10000; ++i) {
        DropInfo drop;
        drop.gid = i;
        drop.d = "over";
        drop.x = 10.5 + i;
        drop.y = 64;
        drop.z = -3.25 * i;
        drop.item = static_cast<std::uint16_t>(i % 300);
        drop.n = 12;
        if (i % 2 == 0) drop.dur = 290.5;
        w.drops.push_back(std::move(drop));
    }
    const ServerMsg msg = std::move(w);
    for (auto _ : state) {
        auto text = encode_server_msg(msg);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_EncodeWelcome10kDrops)->Unit(benchmark::kMicrosecond);

// The edits written for this welcome, as after a block changed since the last join.
void BM_EncodeWelcome100kEdits(benchmark::State& state) {
    std::mt19937 rng(11);
    server::Welcome w;
    w.pid = 3;
    w.seed = 12345;
    w.time = 0.3;
    w.players = players(8);
    // 100,000 edits over 400 chunks of 250 cells.
    Edits edits;
    for (int chunk = 0; chunk < 400; ++chunk) {
        auto& cells = edits[chunk % 3 == 0 ? "nether" : "over"]
                           [std::to_string(chunk % 20 - 10) + "," + std::to_string(chunk / 20)];
        while (cells.size() < 250)
            cells.insert_or_assign(static_cast<std::uint32_t>(rng() % 24576),
                                   static_cast<std::uint16_t>(rng() % 300));
    }
    w.state = Json{};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json;
        json.reserve(edits_size_hint(edits));
        JsonWriter out(json);
        write_edits(out, edits);
        w.edits_json = std::make_shared<const std::string>(std::move(json));
        auto text = encode_server_msg(w);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeWelcome100kEdits)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
