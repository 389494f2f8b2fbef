// The world file at the size of a long-lived server: 1,000,000 edits in 4,000
// chunks, 10,000 saved states and 1,000 drops. Under the hub's lock a save
// only takes its snapshot (BM_SaveLockHold), a pause for every player; the
// rest runs on the saver's thread (BM_SaveWorld).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "disk/durable_file.hpp"
#include "disk/world_file.hpp"
#include "disk/world_saver.hpp"
#include "disk/world_writer.hpp"
#include "game/hub.hpp"
#include "large_world.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

const fs::path& bench_dir() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "tessaly-world-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { fs::remove_all(bench_dir()); });
        return fs::path(pattern);
    }();
    return dir;
}

Json state_of(int i) {
    Json::Array inventory;
    for (int slot = 0; slot < 4; ++slot)
        inventory.push_back(
            Json{Json::Array{Json{std::int64_t(i % 500 + slot)}, Json{std::int64_t(64)}}});
    return Json{
        Json::Object{{"hp", Json{20.0 - (i % 7) * 0.5}},
                     {"inv", Json{std::move(inventory)}},
                     {"pos", Json{Json::Array{Json{i * 1.25}, Json{64.0}, Json{-i * 0.5}}}}}};
}

Hub& large_hub() {
    static Hub hub = [] {
        Hub h({}, true, 1337, bench_dir() / "world.json");
        LoadedWorld world;
        for (int i = 0; i < 10000; ++i) world.states["player" + std::to_string(i)] = state_of(i);
        for (std::uint32_t gid = 0; gid < 1000; ++gid) {
            DropInfo drop;
            drop.gid = gid;
            drop.d = "over";
            drop.x = gid * 0.5 + 0.25;
            drop.y = 64.0;
            drop.z = -(gid * 0.25);
            drop.item = std::uint16_t(gid % 300);
            drop.n = std::uint16_t(1 + gid % 64);
            if (gid % 2) drop.dur = 30.0;
            world.drops.push_back(drop);
        }
        h.install_world(std::move(world));
        add_large_world_edits(h);
        return h;
    }();
    return hub;
}

// The disk work of a save, as the saver's thread does it.
void save_now(Hub& hub, benchmark::State* state = nullptr) {
    std::string error;
    if (!save_world_file(hub.world_snapshot(), *hub.world_path(), error) && state)
        state->SkipWithError(error.c_str());
}

// TESSALY_KEEP_WORLD=PATH keeps a copy of the file, to run a server on.
const fs::path& saved_world() {
    static const fs::path path = [] {
        Hub& hub = large_hub();
        save_now(hub);
        if (const char* keep = std::getenv("TESSALY_KEEP_WORLD"))
            fs::copy_file(*hub.world_path(), keep, fs::copy_options::overwrite_existing);
        return *hub.world_path();
    }();
    return path;
}

long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return 0;
}

void BM_WorldDocument(benchmark::State& state) {
    Hub& hub = large_hub();
    std::size_t bytes = 0;
    std::uint16_t round = 0;
    for (auto _ : state) {
        keep_edits_text_or_change_a_block(state, hub, ++round);
        std::string text = world_document(hub.world_snapshot());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(std::int64_t(bytes) * state.iterations());
    state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_WorldDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Building and writing the text, the disk flush left out.
void BM_SaveWithoutFlush(benchmark::State& state) {
    Hub& hub = large_hub();
    const fs::path temp = bench_dir() / "nosync.tmp";
    std::string error;
    for (auto _ : state) {
        if (!write_fresh_file(temp, world_document(hub.world_snapshot()), false, error))
            state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_SaveWithoutFlush)->Unit(benchmark::kMillisecond);

// The flush of a freshly written world file on its own.
void BM_FlushWrittenWorld(benchmark::State& state) {
    const std::string text = world_document(large_hub().world_snapshot());
    const fs::path temp = bench_dir() / "flush.tmp";
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        write_fresh_file(temp, text, false, error);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
        state.ResumeTiming();
        if (::fsync(fd) != 0) state.SkipWithError("fsync failed");
        state.PauseTiming();
        ::close(fd);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FlushWrittenWorld)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole save as the saver's thread does it: text, flushed temporary
// file, backup, rename, directory flush. Run on its own, it also shows the
// memory the process's first save needs beyond the hub.
void BM_SaveWorld(benchmark::State& state) {
    Hub& hub = large_hub();
    static const long before = status_kb("VmRSS:");
    static const long extra_kb = [] {
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak count
        save_now(large_hub());
        return status_kb("VmHWM:") - before;
    }();
    std::uint16_t round = 0;
    for (auto _ : state) {
        keep_edits_text_or_change_a_block(state, hub, ++round);
        save_now(hub, &state);
    }
    state.counters["hub_MB"] = double(before) * 1024 / 1e6;
    state.counters["first_save_extra_MB"] = double(extra_kb) * 1024 / 1e6;
    state.counters["file_MB"] = double(fs::file_size(*hub.world_path())) / 1e6;
}
BENCHMARK(BM_SaveWorld)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a save holds the hub's lock for: Hub::save, which takes the
// snapshot and hands it to the saver. With 1 a block changed since the last
// save (and the first change after it copied its chunk), so no edits' text
// is kept and the chunks are shared instead. Between two saves the saver
// finishes its work, untimed.
void BM_SaveLockHold(benchmark::State& state) {
    Hub& hub = large_hub();
    auto saver = std::make_shared<WorldSaver>();
    struct Nowhere final : SaveReturn {
        void bring_back(SaveEnd) override {}
    };
    hub.link_saves(SaveLink{saver, std::make_shared<Nowhere>()});
    std::uint16_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        keep_edits_text_or_change_a_block(state, hub, ++round);
        state.ResumeTiming();
        hub.save({.cause = SaveCause::autosave});
        state.PauseTiming();
        std::promise<void> done;
        saver->run([&done] { done.set_value(); });
        done.get_future().wait();
        state.ResumeTiming();
    }
    hub.link_saves({});
}
// Each one waits for a whole save on the saver: a fixed number, not a timed run.
BENCHMARK(BM_SaveLockHold)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_LoadWorld(benchmark::State& state) {
    const fs::path& path = saved_world();
    for (auto _ : state) {
        auto world = load_world(path);
        if (!world) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(world);
    }
    state.SetBytesProcessed(std::int64_t(fs::file_size(path)) * state.iterations());
}
BENCHMARK(BM_LoadWorld)->Unit(benchmark::kMillisecond);

void BM_ParseWorldFromMemory(benchmark::State& state) {
    std::ifstream in(saved_world(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        auto world = parse_world(text);
        benchmark::DoNotOptimize(world);
    }
    state.SetBytesProcessed(std::int64_t(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseWorldFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
