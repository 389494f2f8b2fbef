// One admission under the hub's lock at a full server: the welcome listing
// every player, "pjoin" to each of them and the console line. In a join
// storm the admissions queue up behind each other on the lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "game/admission.hpp"
#include "game/hub.hpp"
#include "large_world.hpp"

namespace tessaly {
namespace {

class NoopOutbox : public Outbox {
public:
    void send(SharedText text) override { benchmark::DoNotOptimize(text.get()); }
};

// The join and leave lines go to /dev/null while the benchmark runs; its
// own report is written once the timed loop is over.
class QuietConsole {
public:
    QuietConsole() : saved_(::dup(STDOUT_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietConsole() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// The argument is the number of players already in; each iteration admits
// one more and lets it leave again.
void BM_AdmitAndLeave(benchmark::State& state) {
    Hub hub({}, true, 1);
    const OutboxPtr outbox = std::make_shared<NoopOutbox>();
    QuietConsole quiet;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        hub.on_join(client::Join{"p" + std::to_string(i), ""}, outbox, "127.0.0.1");
    const client::Join join{"newcomer", ""};
    for (auto _ : state) {
        auto pid = hub.on_join(join, outbox, "127.0.0.1");
        hub.on_leave(*pid);
    }
}
BENCHMARK(BM_AdmitAndLeave)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A join on a world of a million edits: the welcome carries them all (13 MB).
void BM_AdmitOnALargeWorld(benchmark::State& state) {
    static Hub hub = [] {
        Hub h({}, true, 1);
        add_large_world_edits(h);
        return h;
    }();
    const OutboxPtr outbox = std::make_shared<NoopOutbox>();
    QuietConsole quiet;
    const client::Join join{"newcomer", ""};
    std::uint16_t round = 0;
    for (auto _ : state) {
        keep_edits_text_or_change_a_block(state, hub, ++round);
        auto pid = hub.on_join(join, outbox, "127.0.0.1");
        hub.on_leave(*pid);
    }
}
BENCHMARK(BM_AdmitOnALargeWorld)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
