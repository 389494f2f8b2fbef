// A server killed in the middle of a save must leave a world file that holds
// one complete saved world: never a torn file, never none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "disk/world_file.hpp"
#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A world of a few megabytes, so that a save takes long enough to be hit.
Hub large_world(const fs::path& path) {
    Hub hub({}, true, 99, path);
    LoadedWorld world;
    for (int i = 0; i < 500; ++i)
        world.states["player" + std::to_string(i)] = Json{Json::Array{Json{std::int64_t(i)}}};
    for (std::uint32_t gid = 0; gid < 200; ++gid) {
        DropInfo drop;
        drop.gid = gid;
        drop.d = "over";
        drop.x = gid * 0.5;
        drop.item = std::uint16_t(gid);
        drop.n = 1;
        world.drops.push_back(drop);
    }
    hub.install_world(std::move(world));
    std::mt19937 random(7);
    for (int i = 0; i < 200000; ++i) {
        hub.apply_edit(i % 3 == 0 ? "nether" : "over", int(random() % 600) - 300,
                       1 + int(random() % 95), int(random() % 600) - 300, std::uint16_t(random()));
    }
    testkit::add_player(hub, 0, "Gen");  // who sends the state that changes with every save
    return hub;
}

// Generation g of the world: three places that change with every save.
void make_generation(Hub& hub, std::int64_t g) {
    HubTestAccess::set_time(hub, double(g) * 0.5);
    ClientMsg state = client::State{Json{g}};
    hub.on_message(0, state, hub.players().at(0).outbox);
    hub.apply_edit("over", 1000, 1, 1000, std::uint16_t(g));  // a chunk of its own
}

// The generation a saved world holds, after checking it is all of that
// generation's world and nothing else.
std::int64_t generation_of(const LoadedWorld& loaded, Hub& expected) {
    const auto gen = loaded.states.find("gen");
    if (gen == loaded.states.end()) return -1;
    const std::int64_t g = std::get<std::int64_t>(gen->second.v);
    make_generation(expected, g);
    EXPECT_EQ(loaded.seed, expected.seed());
    EXPECT_EQ(loaded.time, expected.time());
    EXPECT_EQ(loaded.edits, expected.edits());
    EXPECT_EQ(loaded.states, expected.states());
    EXPECT_EQ(loaded.drops.size(), expected.drops().size());
    for (const DropInfo& drop : loaded.drops) EXPECT_EQ(drop, expected.drops().at(drop.gid).info);
    return g;
}

// Waits (at most a second) until some file in the watched directory is
// written to, so that a kill can be aimed at the write itself.
void wait_for_a_write(int watch) {
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }  // forget what earlier children did
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1000) > 0) {
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
}

// Each save waits for the one before: every generation reaches the disk in turn.
[[noreturn]] void save_forever(Hub& hub, std::int64_t first) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    testkit::SaveRig rig;  // the saver's thread of this process
    // A line for each of its saves is no news.
    if (const int nowhere = ::open("/dev/null", O_WRONLY); nowhere < 0 || ::dup2(nowhere, 1) < 0)
        std::_Exit(1);
    rig.attach(hub);
    for (std::int64_t g = first; g < first + 100000; ++g) {
        make_generation(hub, g);
        hub.save({.cause = SaveCause::autosave});
        rig.settle(hub);
    }
    std::_Exit(0);
}

TEST(WorldCrash, SaveKilledAtAnyMomentLeavesOneCompleteWorld) {
    std::string pattern = (fs::temp_directory_path() / "tessaly-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path world = dir / "world.json";

    Hub hub = large_world(world);
    Hub expected = large_world(world);
    make_generation(hub, 0);
    {
        // Its thread ends here: the children are forked without one.
        testkit::SaveRig rig;
        rig.attach(hub);
        hub.save({.cause = SaveCause::autosave});
        rig.settle(hub);
        hub.link_saves({});
    }
    ASSERT_FALSE(hub.dirty());

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 250000);
    std::uniform_int_distribution<int> aimed_delay_us(0, 4000);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_MODIFY), 0);

    // Ten kills at least, however slow the machine; more while time allows.
    constexpr int least_kills = 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t last = 0;
    int kills = 0, mid_save = 0;
    while (kills < least_kills || (kills < 40 && std::chrono::steady_clock::now() < deadline)) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) save_forever(hub, last + 1);
        // Every other kill falls at any moment; the others just after a write began.
        if (kills % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        } else {
            wait_for_a_write(watch);
            std::this_thread::sleep_for(std::chrono::microseconds(aimed_delay_us(random)));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ++kills;

        // A temporary file left behind means the kill fell between its creation and the rename.
        if (fs::exists(world_temp_path(world))) ++mid_save;
        fs::remove(world_temp_path(world));

        auto parsed = parse_world(read_text(world));
        ASSERT_TRUE(std::holds_alternative<LoadedWorld>(parsed))
            << "after kill " << kills << ": " << std::get<std::string>(parsed);
        const std::int64_t g = generation_of(std::get<LoadedWorld>(parsed), expected);
        ASSERT_GE(g, last) << "after kill " << kills << " the world went back";
        last = g;

        auto backup = parse_world(read_text(world_backup_path(world)));
        if (g > 0) {
            ASSERT_TRUE(std::holds_alternative<LoadedWorld>(backup))
                << "backup after kill " << kills;
            EXPECT_LE(generation_of(std::get<LoadedWorld>(backup), expected), g);
        }
        if (::testing::Test::HasFailure()) break;
    }
    // Proof that kills did land in the middle of the file work.
    EXPECT_GT(mid_save, 0);
    std::printf("%d kills, %d in the middle of writing, last generation %lld\n", kills, mid_save,
                static_cast<long long>(last));
    ::close(watch);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tessaly
