/*
 * Steps a hub through its ticks on the test's own thread and checks what happens at exact counts:
 * a snap to connected players on each tick, the time at multiples of 100, expired drops at
 * multiples of 10, an autosave at multiples of 600. A test typically runs to the tick before the
 * one of interest, sees that nothing has happened yet, then takes one more step. What players are
 * sent is read from their recording outboxes. Saves run on another thread, so a test that looks
 * for the file calls settle() on its rig first.
 */
#include "game/tick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "recording_outbox.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

using testkit::add_player;
using testkit::TempDir;
using Texts = std::vector<std::string>;

// Runs ticks until the hub's tick reaches `last`.
void run_until(Hub& hub, std::uint64_t last) {
    while (hub.tick() < last) hub.on_tick();
}

// A world whose drops, each at the origin of "over", were born at tick 0.
LoadedWorld world_with_drops(std::initializer_list<std::uint32_t> gids) {
    LoadedWorld world;
    for (std::uint32_t gid : gids)
        world.drops.push_back(testkit::stored_info(gid, "over", 0, 0, 0));
    return world;
}

TEST(Tick, WithoutPlayersTheClockRunsButNothingExpiresOrIsSaved) {
    TempDir dir;
    testkit::SaveRig rig;
    Hub hub({}, true, 1, dir.path() / "world.json");
    rig.attach(hub);
    hub.install_world(world_with_drops({0}));
    hub.apply_edit("over", 1, 1, 1, 1);

    hub.on_tick();
    EXPECT_EQ(hub.tick(), 1u);
    EXPECT_DOUBLE_EQ(hub.time(), initial_time_of_day + time_step);

    // Tick 4000 lies past drop checks such as 3010 and autosave points such as 3600, so the drop
    // and the unsaved edit would both be gone by now if somebody were connected.
    run_until(hub, 4000);
    // Gives a save asked by mistake the time to reach the disk; without it the missing file would
    // prove nothing.
    rig.settle(hub);
    EXPECT_EQ(hub.drops().size(), 1u);
    EXPECT_TRUE(hub.dirty());
    EXPECT_FALSE(std::filesystem::exists(*hub.world_path()));

    // The first check with somebody connected collects the old drop.
    auto outbox = add_player(hub, 0, "Ann");
    // Ann joins after the check of tick 4000, so the next one is at 4010. The gone is sent after
    // that tick's snap, hence the look at the last tag.
    run_until(hub, 4009);
    EXPECT_EQ(hub.drops().size(), 1u);
    hub.on_tick();
    EXPECT_TRUE(hub.drops().empty());
    EXPECT_EQ(outbox->tags().back(), "gone");
}

TEST(Tick, SnapEveryTickAndTimeAtMultiplesOfOneHundred) {
    Hub hub({}, true, 1);
    auto ann = add_player(hub, 0, "Ann");
    // Bea is in another dimension, yet both players must get the same text, with whole numbers
    // written as 64.0.
    auto bea = add_player(hub, 7, "Bea", "nether", 1.5, 64, -3);

    hub.on_tick();
    const Texts first = {
        R"({"t":"snap","p":[[0,"over",0.0,0.0,0.0,0.0,0.0],[7,"nether",1.5,64.0,-3.0,0.0,0.0]]})"};
    EXPECT_EQ(ann->take(), first);
    EXPECT_EQ(bea->take(), first);

    run_until(hub, 99);
    for (const auto& tag : ann->tags()) EXPECT_EQ(tag, "snap");
    ann->take();
    hub.on_tick();
    EXPECT_EQ(ann->tags(), (Texts{"snap", "time"}));
    const std::string time_text = ann->take().back();
    EXPECT_EQ(time_text.rfind(R"({"t":"time","v":0.07083333333333)", 0), 0u) << time_text;

    run_until(hub, 300);
    // The outbox was emptied at tick 100, so this counts ticks 101 to 300: 200 snaps, and times at
    // 200 and 300.
    std::size_t times = 0, snaps = 0;
    for (const auto& tag : ann->tags()) (tag == "time" ? times : snaps) += 1;
    EXPECT_EQ(snaps, 200u);
    EXPECT_EQ(times, 2u);
}

TEST(Tick, DropsExpireAtTheFirstCheckPastTheirLifetimeEachWithItsOwnGone) {
    Hub hub({}, true, 1);
    hub.install_world(world_with_drops({3, 4}));
    auto ann = add_player(hub, 0, "Ann");
    run_until(hub, 500);
    client::Drop late;  // gid 2, born at tick 500
    late.d = "over";
    late.item = 1;
    late.n = 1;
    ClientMsg msg = late;
    hub.on_message(0, msg, ann);

    // Tick 3000 is a check too, but the first drops are exactly 3000 ticks old there and must be
    // older to go.
    run_until(hub, 3000);
    EXPECT_EQ(hub.drops().size(), 3u);
    ann->take();
    // Clears the dirty flag, so that finding it set at tick 3010 shows that expiry itself marks
    // the world as changed.
    HubTestAccess::mark_saved(hub);

    run_until(hub, 3010);
    EXPECT_EQ(hub.drops().size(), 1u);
    EXPECT_TRUE(hub.dirty());
    Texts gone;
    for (const auto& text : ann->take()) {
        if (testkit::RecordingOutbox::tag_of(text) == "gone") gone.push_back(text);
    }
    EXPECT_EQ(gone, (Texts{R"({"t":"gone","gid":3})", R"({"t":"gone","gid":4})"}));

    run_until(hub, 3500);  // age 3000: not yet
    EXPECT_EQ(hub.drops().count(2), 1u);
    // Age counts from the drop's own birth: born at 500, it is 3010 old at tick 3510, the first
    // check past 3000.
    run_until(hub, 3509);
    EXPECT_EQ(hub.drops().count(2), 1u);
    hub.on_tick();
    EXPECT_TRUE(hub.drops().empty());
}

TEST(Tick, AutosaveAtMultiplesOfSixHundredWhenDirty) {
    TempDir dir;
    testkit::SaveRig rig;
    Hub hub({}, true, 1, dir.path() / "world.json");
    rig.attach(hub);
    const auto& world = *hub.world_path();
    add_player(hub, 0, "Ann");
    hub.apply_edit("over", 1, 1, 1, 1);

    run_until(hub, 599);
    rig.settle(hub);
    EXPECT_FALSE(std::filesystem::exists(world));
    ::testing::internal::CaptureStdout();
    // The capture spans settle() as well, because the save's end reaches the hub there, not during
    // the tick.
    hub.on_tick();
    rig.settle(hub);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "World saved (autosave)\n");
    EXPECT_TRUE(std::filesystem::exists(world));
    EXPECT_FALSE(hub.dirty());

    // With the first file removed, a file found later can come from a new save only.
    std::filesystem::remove(world);
    hub.apply_edit("over", 2, 1, 1, 1);
    run_until(hub, 1199);
    rig.settle(hub);
    EXPECT_FALSE(std::filesystem::exists(world));  // 610, 620, ... are no save points
    hub.on_tick();
    rig.settle(hub);
    EXPECT_TRUE(std::filesystem::exists(world));

    std::filesystem::remove(world);
    run_until(hub, 1800);  // clean: nothing to save
    rig.settle(hub);
    EXPECT_FALSE(std::filesystem::exists(world));
}

TEST(Tick, TimeWrapsPastOneToJustAboveZero) {
    Hub hub({}, true, 1);
    LoadedWorld world;
    // The single tick must pass 1.0, so this start needs a time_step above 0.0001. The excess is
    // carried over, not reset to zero.
    world.time = 0.9999;
    hub.install_world(std::move(world));
    hub.on_tick();
    EXPECT_GT(hub.time(), 0.0);
    EXPECT_NEAR(hub.time(), 0.9999 + time_step - 1.0, 1e-12);
}

}  // namespace
}  // namespace tessaly
