// The saver's thread against a hub that goes on changing: players' edits and
// states from several threads, saves asked all the while, each save's end
// coming back through a home loop. Built for the ThreadSanitizer stage too,
// which sees any change to what a save in flight still reads.
#include "disk/world_saver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "disk/world_file.hpp"
#include "game/locked_hub.hpp"
#include "server/save_return.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempWorld {
public:
    TempWorld() {
        std::string pattern = (fs::temp_directory_path() / "tessaly-saver-XXXXXX").string();
        if (::mkdtemp(pattern.data())) dir_ = pattern;
    }
    ~TempWorld() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path world() const { return dir_ / "world.json"; }

private:
    fs::path dir_;
};

// The players' outbox: the test reads the world, not what they are sent.
class Silent : public Outbox {
public:
    void send(SharedText) override {}
};

// Runs `f` under the lock from the test's thread and waits for it to have run.
template <class F>
void under_lock(LockedHub& locked, F f) {
    std::promise<void> ran;
    locked.with([&](Hub& hub) {
        f(hub);
        ran.set_value();
    });
    ran.get_future().wait();
}

TEST(WorldSaver, SavesInFlightWhileThreadsChangeTheWorldLoseNothing) {
    TempWorld temp;
    Hub start({}, true, 3, temp.world());
    const OutboxPtr silent = std::make_shared<Silent>();
    constexpr int players = 3;
    for (int p = 0; p < players; ++p)
        start.on_join(client::Join{"player" + std::to_string(p), ""}, silent, "127.0.0.1");
    auto locked = std::make_shared<LockedHub>(std::move(start));

    boost::asio::io_context home;
    auto guard = boost::asio::make_work_guard(home);
    std::thread home_thread([&] { home.run(); });
    start_saves(home.get_executor(), locked);

    // A handful of chunks, so that most edits land in one a save still holds.
    // The players play while 100 saves are asked, one a millisecond.
    constexpr int saves = 100;
    std::atomic<bool> playing{true};
    std::atomic<long> edits{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < players; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; playing; ++i) {
                locked->with([p, i, silent](Hub& hub) {
                    hub.apply_edit("over", (i * 7) % 64, 1 + p, (i * 13) % 64,
                                   static_cast<std::uint16_t>(i));
                    ClientMsg state = client::State{Json{std::int64_t{i}}};
                    hub.on_message(std::uint32_t(p), state, silent);
                });
                ++edits;
            }
        });
    }
    for (int save = 0; save < saves; ++save) {
        // Asked on the home loop, as the ticker and the console ask them. Asked
        // from here, this thread could be the one left running the players'
        // flood of work for as long as they play, and never end the play.
        boost::asio::post(home, [&locked] {
            locked->with([](Hub& hub) { hub.save({.cause = SaveCause::autosave}); });
        });
        std::this_thread::sleep_for(1ms);
    }
    playing = false;
    for (auto& thread : threads) thread.join();
    std::printf("%ld edits during %d saves\n", edits.load(), saves);

    // The last save's end comes back through the home loop.
    under_lock(*locked, [](Hub& hub) { hub.save({.cause = SaveCause::autosave}); });
    bool clean = false;
    for (int wait = 0; wait < 6000 && !clean; ++wait) {  // a minute at most: a backstop
        std::this_thread::sleep_for(10ms);
        under_lock(*locked, [&](Hub& hub) { clean = !hub.dirty(); });
    }
    EXPECT_TRUE(clean) << "the world stayed dirty after its last save";

    auto loaded = load_world(temp.world());
    ASSERT_TRUE(loaded);
    under_lock(*locked, [&](Hub& hub) {
        EXPECT_EQ(loaded->edits, hub.edits());
        EXPECT_EQ(loaded->states, hub.states());
        // The stop's way: waits for the saver from under the lock.
        hub.apply_edit("end", 1, 1, 1, 1);
        bool saved = false;
        hub.save({.cause = SaveCause::stop,
                  .answer = [&saved](const SaveOutcome& o) { saved = bool(o.written); }});
        EXPECT_TRUE(saved);
        auto stopped = load_world(temp.world());
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->edits, hub.edits());
    });

    guard.reset();
    home_thread.join();
}

}  // namespace
}  // namespace tessaly
