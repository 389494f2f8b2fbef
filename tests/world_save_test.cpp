// Saves while the world goes on changing: what a save took stays as it was,
// a change made during a save is owed to the next one, and a save that gives
// way to a newer one loses nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "disk/world_file.hpp"
#include "disk/world_writer.hpp"
#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using testkit::stored_info;
using testkit::TempDir;

// Reads the bytes untranslated so whole documents can be compared exactly. A file that can't be
// opened gives an empty string, not an error, so a check that some text is absent also passes when
// there is no file; the tests pair such checks with one for text that must be there.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes a fresh snapshot on each call, so it gives the hub's world as it is now, to set against an
// older snapshot or the file on disk.
std::string document(Hub& hub) {
    return world_document(hub.world_snapshot());
}

// A player's saved state, as its "state" message sets it.
void send_state(Hub& hub, std::uint32_t pid, Json state) {
    ClientMsg msg = client::State{std::move(state)};
    hub.on_message(pid, msg, hub.players().at(pid).outbox);
}

// The text of one edit pair as the file holds it.
std::string pair_text(std::int32_t x, std::int32_t y, std::int32_t z, std::uint16_t id) {
    // Both brackets are part of the text, so a search for id 4 can't match inside id 40. The pair
    // doesn't name its world ("over", "nether"), so a test has to search for a cell it uses in one
    // world only.
    return "[" + std::to_string(cell_index(x, y, z)) + "," + std::to_string(id) + "]";
}

// Saves go to a file in a folder of the test's own, through a saver that the rig can hold back.
// The order of the members matters: the path is built from the folder and the hub from the path,
// and on the way out the hub goes before the folder and the rig.
struct WorldSave : ::testing::Test {
    testkit::SaveRig rig;
    TempDir dir;
    fs::path world = dir.path() / "world.json";
    Hub hub{{}, true, 5, world};

    void SetUp() override {
        rig.attach(hub);
        testkit::add_player(hub, 0, "Ann");
    }
    // What the saves printed by the time everything asked has ended; a held
    // saver is let go only once the printing is watched.
    std::string settle(std::promise<void>* held = nullptr) {
        ::testing::internal::CaptureStdout();
        // A promise can be set only once, so a test that has already let the saver go must call
        // this without one.
        if (held) held->set_value();
        rig.settle(hub);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST(WorldSnapshot, WhatASnapshotHoldsStaysAsItWasWhateverChangesAfterwards) {
    // The changes run in this order on one hub and pile up: the first turns id 3 at 1,10,1 into 9,
    // and the later ones work on that world. Loading anew comes last because it replaces what the
    // others built up.
    const std::vector<std::pair<const char*, std::function<void(Hub&)>>> changes = {
        {"a cell of a shared chunk", [](Hub& h) { h.apply_edit("over", 1, 10, 1, 9); }},
        {"a new cell in a shared chunk", [](Hub& h) { h.apply_edit("over", 2, 10, 1, 9); }},
        {"a new chunk", [](Hub& h) { h.apply_edit("over", 500, 10, 500, 9); }},
        {"a chunk changed in place",
         [](Hub& h) { HubTestAccess::edits(h).chunk("nether", "2,2")[0] = 1; }},
        {"a shared state", [](Hub& h) { send_state(h, 0, Json{true}); }},
        {"a new state", [](Hub& h) { send_state(h, 1, Json{}); }},
        {"a drop",
         [](Hub& h) {
             ClientMsg take = client::Take{0};
             h.on_message(0, take, h.players().at(0).outbox);
         }},
        {"the time", [](Hub& h) { h.on_tick(); }},
        {"the edits' text kept, then an edit",
         [](Hub& h) {
             // Asking for the text makes the hub keep it, so the edit that follows meets kept text
             // even in the round that began with shared chunks.
             h.edits().json();
             h.apply_edit("end", 1, 1, 1, 1);
         }},
        {"everything loaded anew",
         [](Hub& h) {
             LoadedWorld world;
             world.edits = Edits{{"over", {{"x", {{1, 1}}}}}};
             h.install_world(std::move(world));
         }},
    };
    // A snapshot carries the edits either as ready text, when the hub has kept it, or as the
    // chunks themselves. Each way has to hold still under every change, so the whole list runs
    // once for each.
    for (bool kept_text : {false, true}) {
        SCOPED_TRACE(kept_text ? "edits' text kept" : "chunks shared");
        Hub hub({}, true, 5);
        LoadedWorld world;
        world.drops.push_back(stored_info(0, "over", 1, 2, 3));
        hub.install_world(std::move(world));
        hub.apply_edit("over", 1, 10, 1, 3);
        hub.apply_edit("nether", 40, 10, 40, 4);
        testkit::add_player(hub, 0, "Ann");
        testkit::add_player(hub, 1, "Bob");
        send_state(hub, 0, Json{std::int64_t{1}});
        if (kept_text) hub.edits().json();

        const WorldSnapshot taken = hub.world_snapshot();
        // Makes sure this round tests the form it is named for; otherwise both rounds could take
        // the same path unnoticed.
        ASSERT_EQ(bool(taken.edits_text), kept_text);
        const std::string before = world_document(taken);
        for (const auto& [what, change] : changes) {
            change(hub);
            EXPECT_EQ(world_document(taken), before) << what;
            // Shows that the hub's world really differs from the one taken, without which the
            // check above would prove nothing.
            EXPECT_NE(document(hub), before) << what;
            // Shared again, so the next change copies again.
            const WorldSnapshot again = hub.world_snapshot();
        }
        // The next snapshot holds the hub as it is when taken.
        hub.apply_edit("over", 7, 7, 7, 7);
        const WorldSnapshot next = hub.world_snapshot();
        // The cell goes from 7 to 8 after the snapshot is taken but before it is turned into text,
        // so finding 7 shows that the moment of taking counts, not the moment of writing.
        hub.apply_edit("over", 7, 7, 7, 8);
        EXPECT_NE(world_document(next).find(pair_text(7, 7, 7, 7)), std::string::npos);
    }
}

TEST_F(WorldSave, AnEditDuringASaveLeavesTheWorldDirtyAndTheNextSaveWritesIt) {
    hub.apply_edit("over", 1, 10, 1, 3);
    auto release = rig.hold();  // the saver is busy: the save waits, taken but not written
    hub.save({.cause = SaveCause::console});
    hub.apply_edit("over", 2, 10, 1, 4);  // the same chunk
    send_state(hub, 0, Json{true});

    EXPECT_EQ(settle(&release), "World saved: " + world.string() + "\n");
    // The save succeeded, yet the hub stays dirty: a finished save settles only what its snapshot
    // held, and the second edit and the state came after it.
    EXPECT_TRUE(hub.dirty());
    const std::string first = read_text(world);
    EXPECT_NE(first.find(pair_text(1, 10, 1, 3)), std::string::npos) << first;
    EXPECT_EQ(first.find(pair_text(2, 10, 1, 4)), std::string::npos) << first;
    // The state is looked for under the player's name in lower case, though the player was added
    // as "Ann".
    EXPECT_EQ(first.find("ann"), std::string::npos) << first;

    hub.save({.cause = SaveCause::autosave});
    EXPECT_EQ(settle(), "World saved (autosave)\n");
    EXPECT_FALSE(hub.dirty());
    EXPECT_EQ(read_text(world), document(hub));
    EXPECT_NE(read_text(world).find(pair_text(2, 10, 1, 4)), std::string::npos);

    // A change between the end of the disk work and the hub's next turn counts too.
    hub.save({.cause = SaveCause::autosave});
    // The saver isn't held here, so the disk work may end before or after this edit. In either
    // order the edit is later than the snapshot and must keep the hub dirty.
    hub.apply_edit("end", 0, 1, 0, 1);
    settle();
    EXPECT_TRUE(hub.dirty());
}

// Three saves queue behind a held saver while one cell goes through ids 1, 2 and 3. Only the world
// with id 3 reaches the disk, but all three requests get their line, in the order they were asked.
TEST_F(WorldSave, ANewerSaveTakesTheWaitingOnesPlaceAndAnswersForIt) {
    auto release = rig.hold();
    hub.apply_edit("over", 1, 10, 1, 1);
    hub.save({.cause = SaveCause::console});
    hub.apply_edit("over", 1, 10, 1, 2);
    hub.save({.cause = SaveCause::autosave});
    hub.apply_edit("over", 1, 10, 1, 3);
    send_state(hub, 0, Json{std::int64_t{3}});
    hub.save({.cause = SaveCause::last_leave});

    // Each save gets its cause's line, from the one write of the newest world.
    const std::string saved = "World saved: " + world.string() + "\n";
    EXPECT_EQ(settle(&release), saved + "World saved (autosave)\n" + saved);
    EXPECT_FALSE(hub.dirty());
    EXPECT_EQ(read_text(world), document(hub));
    EXPECT_NE(read_text(world).find(pair_text(1, 10, 1, 3)), std::string::npos);
    // The folder starts without a world file, so the first write has nothing to back up; a backup
    // would mean that an earlier save was written as well.
    EXPECT_FALSE(fs::exists(world_backup_path(world))) << "written more than once";

    // A copy asked between two saves holds the world of its own moment.
    release = rig.hold();
    hub.apply_edit("over", 1, 10, 1, 4);
    hub.save({.cause = SaveCause::autosave});
    const fs::path copy = dir.path() / "copy.json";
    // Taken here, while the cell holds 4, and not inside the job, which runs only after the cell
    // has become 5.
    const WorldSnapshot for_copy = hub.world_snapshot();
    // The job waits behind the held saver and refers to the snapshot and the path by reference, so
    // both must live until the settle below has returned.
    rig.saver().run([&] {
        bool taken = false;
        std::string error;
        EXPECT_TRUE(write_world_copy(for_copy, copy, taken, error)) << error;
    });
    hub.apply_edit("over", 1, 10, 1, 5);
    hub.save({.cause = SaveCause::autosave});
    release.set_value();
    settle();
    EXPECT_NE(read_text(copy).find(pair_text(1, 10, 1, 4)), std::string::npos);
    EXPECT_NE(read_text(world).find(pair_text(1, 10, 1, 5)), std::string::npos);
    EXPECT_FALSE(hub.dirty());
}

// A name beside the world or in the shared temporary folder that another
// user planted or guessed: the save still succeeds, and nothing goes through it.
TEST_F(WorldSave, PlantedTemporaryFilesAreNeverWrittenThrough) {
    hub.apply_edit("over", 1, 10, 1, 3);
    const WorldSnapshot snapshot = hub.world_snapshot();
    const std::string text = world_document(snapshot);
    const fs::path victim = dir.path() / "victim";
    const fs::path missing = dir.path() / "made-through-a-link";
    // Gives both ways of writing one signature, so each can be tried against each planted file.
    const struct {
        const char* what;
        fs::path file;
        std::function<bool(const fs::path&, std::string&)> write;
    } writers[] = {
        {"save", world,
         [&](const fs::path& path, std::string& error) {
             return save_world_file(snapshot, path, error);
         }},
        {"copy", dir.path() / "copy.json",
         [&](const fs::path& path, std::string& error) {
             bool taken = false;
             return write_world_copy(snapshot, path, taken, error);
         }},
    };
    const struct {
        const char* what;
        std::function<void(const fs::path& temp)> plant;
    } plants[] = {
        {"a link to another's file",
         [&](const fs::path& temp) { fs::create_symlink(victim, temp); }},
        {"a link to nothing yet", [&](const fs::path& temp) { fs::create_symlink(missing, temp); }},
        {"a stale file", [](const fs::path& temp) { std::ofstream(temp) << "half a world"; }},
    };
    for (const auto& writer : writers) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(std::string(writer.what) + ", " + plant.what);
            // Victim and target are set back every round, so what is found afterwards is this
            // round's doing.
            std::ofstream(victim) << "not yours";
            fs::remove(writer.file);
            const fs::path temp = world_temp_path(writer.file);
            // Planting has to come before the write and at the very name the writer will use.
            // Making a link fails if the name exists, so each round also relies on the one before
            // having left no temporary file.
            plant.plant(temp);
            std::string error;
            EXPECT_TRUE(writer.write(writer.file, error)) << error;
            // Looks at the name itself without following links: a planted link moved into place
            // would pass for a regular file if it were followed.
            EXPECT_EQ(fs::symlink_status(writer.file).type(), fs::file_type::regular);
            EXPECT_EQ(read_text(writer.file), text);
            // The plain exists check follows links and would call a link to nothing absent, so the
            // link's own status is asked for.
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
            EXPECT_EQ(read_text(victim), "not yours");
            EXPECT_FALSE(fs::exists(missing));
        }
    }
}

TEST_F(WorldSave, AnEmergencyCopyTakesNoNameSomeoneGuessed) {
    const fs::path temp = dir.path() / "tmp";
    fs::create_directory(temp);
    const char* old_tmpdir = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may no longer hold once the variable is set. An empty
    // optional means it was not set at all, which is different from set to nothing.
    const std::optional<std::string> kept_tmpdir =
        old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
    ::setenv("TMPDIR", temp.c_str(), 1);
    // Every name a time and a process id give, for the next twenty seconds.
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "not yours";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string pid = std::to_string(::getpid());
    // Plants 2000 links, 100 for each of 20 seconds. For one second they run from the bare time
    // and process id, through the same with "-2", up to "-100", and all lead to the victim.
    for (int second = 0; second < 20; ++second) {
        for (int copy = 1; copy <= 100; ++copy) {
            std::string name = "tessaly-emergency-" + std::to_string(now + second) + "-" + pid;
            if (copy > 1) name += "-" + std::to_string(copy);
            fs::create_symlink(victim, temp / (name + ".json"));
        }
    }

    const WorldSnapshot snapshot = hub.world_snapshot();
    std::string error;
    const auto first = write_emergency_copy(snapshot, error);
    const auto second = write_emergency_copy(snapshot, error);
    // Put back before the assertions, since a failed ASSERT leaves the test at once and later
    // tests would inherit a folder that is gone.
    if (kept_tmpdir)
        ::setenv("TMPDIR", kept_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(first) << error;
    ASSERT_TRUE(second) << error;
    // Same snapshot, same process and most likely the same second, yet the second copy must not
    // land on the first.
    EXPECT_NE(*first, *second);
    for (const fs::path& copy : {*first, *second}) {
        EXPECT_EQ(copy.parent_path(), temp);
        EXPECT_TRUE(copy.filename().string().starts_with("tessaly-emergency-")) << copy;
        EXPECT_EQ(copy.extension(), ".json");
        EXPECT_EQ(fs::symlink_status(copy).type(), fs::file_type::regular);
        // Exact equality: the owner may read and write, and no one else has any access to the
        // saved world.
        EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_text(copy), world_document(snapshot));
    }
    EXPECT_EQ(read_text(victim), "not yours");
}

}  // namespace
}  // namespace tessaly
