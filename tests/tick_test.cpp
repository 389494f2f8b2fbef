#include "game/tick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "game_test_support.hpp"
#include "recording_outbox.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

using testkit::add_player;
using testkit::TempDir;
using Texts = std::vector<std::string>;

// Runs ticks until hub.tick reaches `last`.
void run_until(Hub& hub, std::uint64_t last) {
    while (hub.tick < last) run_tick(hub);
}

StoredDrop stored_drop(std::uint32_t gid, std::uint64_t born) {
    return StoredDrop{testkit::stored_info(gid, "over", 0, 0, 0), born};
}

TEST(Tick, WithoutPlayersTheClockRunsButNothingExpiresOrIsSaved) {
    TempDir dir;
    testkit::SaveRig rig;
    Hub hub({}, true, 1);
    rig.attach(hub);
    hub.world_path = dir.path() / "world.json";
    hub.dirty = true;
    hub.drops[0] = stored_drop(0, 0);

    run_tick(hub);
    EXPECT_EQ(hub.tick, 1u);
    EXPECT_DOUBLE_EQ(hub.time, initial_time_of_day + time_step);

    run_until(hub, 4000);
    rig.settle(hub);
    EXPECT_EQ(hub.drops.size(), 1u);
    EXPECT_TRUE(hub.dirty);
    EXPECT_FALSE(std::filesystem::exists(*hub.world_path));

    // The first check with somebody connected collects the old drop.
    auto outbox = add_player(hub, 0, "Ann");
    run_until(hub, 4009);
    EXPECT_EQ(hub.drops.size(), 1u);
    run_tick(hub);
    EXPECT_TRUE(hub.drops.empty());
    EXPECT_EQ(outbox->tags().back(), "gone");
}

TEST(Tick, SnapEveryTickAndTimeAtMultiplesOfOneHundred) {
    Hub hub({}, true, 1);
    auto ann = add_player(hub, 0, "Ann");
    auto bea = add_player(hub, 7, "Bea", "nether", 1.5, 64, -3);

    run_tick(hub);
    const Texts first = {
        R"({"t":"snap","p":[[0,"over",0.0,0.0,0.0,0.0,0.0],[7,"nether",1.5,64.0,-3.0,0.0,0.0]]})"};
    EXPECT_EQ(ann->take(), first);
    EXPECT_EQ(bea->take(), first);

    run_until(hub, 99);
    for (const auto& tag : ann->tags()) EXPECT_EQ(tag, "snap");
    ann->take();
    run_tick(hub);
    EXPECT_EQ(ann->tags(), (Texts{"snap", "time"}));
    const std::string time_text = ann->take().back();
    EXPECT_EQ(time_text.rfind(R"({"t":"time","v":0.07083333333333)", 0), 0u) << time_text;

    run_until(hub, 300);
    std::size_t times = 0, snaps = 0;
    for (const auto& tag : ann->tags()) (tag == "time" ? times : snaps) += 1;
    EXPECT_EQ(snaps, 200u);
    EXPECT_EQ(times, 2u);
}

TEST(Tick, DropsExpireAtTheFirstCheckPastTheirLifetimeEachWithItsOwnGone) {
    Hub hub({}, true, 1);
    auto ann = add_player(hub, 0, "Ann");
    hub.drops[3] = stored_drop(3, 0);
    hub.drops[4] = stored_drop(4, 0);
    hub.tick = 500;
    hub.drops[5] = stored_drop(5, 500);

    run_until(hub, 3000);
    EXPECT_EQ(hub.drops.size(), 3u);
    ann->take();
    hub.dirty = false;

    run_until(hub, 3010);
    EXPECT_EQ(hub.drops.size(), 1u);
    EXPECT_TRUE(hub.dirty);
    Texts gone;
    for (const auto& text : ann->take()) {
        if (testkit::RecordingOutbox::tag_of(text) == "gone") gone.push_back(text);
    }
    EXPECT_EQ(gone, (Texts{R"({"t":"gone","gid":3})", R"({"t":"gone","gid":4})"}));

    run_until(hub, 3500);  // age 3000: not yet
    EXPECT_EQ(hub.drops.count(5), 1u);
    run_until(hub, 3509);
    EXPECT_EQ(hub.drops.count(5), 1u);
    run_tick(hub);
    EXPECT_TRUE(hub.drops.empty());
}

TEST(Tick, AutosaveAtMultiplesOfSixHundredWhenDirty) {
    TempDir dir;
    testkit::SaveRig rig;
    Hub hub({}, true, 1);
    rig.attach(hub);
    hub.world_path = dir.path() / "world.json";
    const auto& world = *hub.world_path;
    add_player(hub, 0, "Ann");
    hub.dirty = true;

    run_until(hub, 599);
    rig.settle(hub);
    EXPECT_FALSE(std::filesystem::exists(world));
    run_tick(hub);
    rig.settle(hub);
    EXPECT_TRUE(std::filesystem::exists(world));
    EXPECT_FALSE(hub.dirty);

    std::filesystem::remove(world);
    hub.dirty = true;
    run_until(hub, 1199);
    rig.settle(hub);
    EXPECT_FALSE(std::filesystem::exists(world));  // 610, 620, ... are no save points
    run_tick(hub);
    rig.settle(hub);
    EXPECT_TRUE(std::filesystem::exists(world));

    std::filesystem::remove(world);
    run_until(hub, 1800);  // clean: nothing to save
    rig.settle(hub);
    EXPECT_FALSE(std::filesystem::exists(world));
}

TEST(Tick, TimeWrapsPastOneToJustAboveZero) {
    Hub hub({}, true, 1);
    hub.time = 0.9999;
    run_tick(hub);
    EXPECT_GT(hub.time, 0.0);
    EXPECT_NEAR(hub.time, 0.9999 + time_step - 1.0, 1e-12);
}

}  // namespace
}  // namespace tessaly
