// The world's dated copies in backups/: their names, which old ones a new
// backup removes, and the room they leave the world's save.
#include "disk/world_backups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// 2026-12-20 14:03:07 UTC
const auto moment = std::chrono::system_clock::from_time_t(1797775387);

// A temporary directory for one test, removed with the object. Its name contains the object's
// address, so two Folders alive together never share one, and the constructor clears what an
// earlier run may have left under the same name. world is initialised from dir and must stay
// declared after it.
struct Folder {
    fs::path dir = fs::temp_directory_path() /
                   ("tessaly-backups-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::path world = dir / "world.json";
    Folder() {
        fs::remove_all(dir);
        fs::create_directories(dir / "backups");
    }
    ~Folder() { fs::remove_all(dir); }
    // The temporary stream closes at the end of the statement, so the file is complete when put()
    // returns. The default text is no world document: tests using it are about names.
    void put(const std::string& name, const std::string& text = "old") const {
        std::ofstream(dir / "backups" / name) << text;
    }
    // Folders are listed as well as files. A set makes comparisons independent of the order in
    // which the directory is read.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir / "backups"))
            found.insert(entry.path().filename().string());
        return found;
    }
};

// Equal on each call, so a test can call it again to get the expected document or its size.
WorldSnapshot some_world() {
    WorldSnapshot world;
    world.seed = 42;
    return world;
}

TEST(BackupNames, OnlyThisWorldsDatedCopiesCount) {
    struct Case {
        const char* name;
        std::optional<BackupName> read;
    };
    // The first copy of a second has no number and later ones run from 2 to 100. An explicit 1 or
    // a leading zero is rejected, so each copy has a single valid name, and text before or after
    // the pattern disqualifies a file.
    const Case cases[] = {
        {"world-2026-12-20-140307.json", BackupName{"2026-12-20-140307", 1}},
        {"world-2026-12-20-140307-2.json", BackupName{"2026-12-20-140307", 2}},
        {"world-2026-12-20-140307-100.json", BackupName{"2026-12-20-140307", 100}},
        {"world-2026-12-20-140307-101.json", std::nullopt},  // never written
        {"world-2026-12-20-140307-1.json", std::nullopt},
        {"world-2026-12-20-140307-02.json", std::nullopt},
        {"world-2026-12-20-140307-.json", std::nullopt},
        {"world-2026-12-20-14030.json", std::nullopt},
        {"world-2026-12-20-140307.json.bak", std::nullopt},
        {"world-2026-12-20-140307.tmp", std::nullopt},
        {"world-2026-12-20-140307x.json", std::nullopt},
        {"world-2026-12-2a-140307.json", std::nullopt},
        {"other-2026-12-20-140307.json", std::nullopt},
        {"my world-2026-12-20-140307.json", std::nullopt},
        {"world.json", std::nullopt},
        {"notes.txt", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backup_name_of("saves/world.json", c.name), c.read) << c.name;
    EXPECT_EQ(backup_path_for("saves/world.json", moment, 3),
              fs::path("saves/backups/world-2026-12-20-140307-3.json"));
    // Round trip: the name built for copy 3 must be read back as the same second and the same
    // number.
    EXPECT_EQ(backup_name_of("saves/world.json",
                             backup_path_for("saves/world.json", moment, 3).filename().string()),
              (BackupName{"2026-12-20-140307", 3}));
}

TEST(WriteBackup, RemovesTheOldestOfThisWorldBeyondTheCountAndNothingElse) {
    Folder f;
    // Older copies, written in no particular order; -2 is newer than its second's first.
    f.put("world-2026-12-19-090000.json");
    f.put("world-2026-12-20-120000-2.json");
    f.put("world-2026-12-20-120000.json");
    f.put("world-2025-01-01-000000.json");
    // What is not this world's backup stays, however old its name looks.
    const std::set<std::string> foreign = {"other-2020-01-01-000000.json", "notes.txt",
                                           "world-2020-01-01-000000.json.bak",
                                           "world-2020-01-01-000000.tmp"};
    for (const auto& name : foreign) f.put(name);
    // By its name this would be the oldest backup. It is empty, so a plain remove would succeed on
    // it; its survival shows that folders are neither counted nor deleted.
    fs::create_directory(f.dir / "backups" / "world-2019-01-01-000000.json");  // a folder

    // The count of 3 includes the new backup. Four older copies and the new one make five, so the
    // two oldest go: 2025-01-01-000000 and 2026-12-19-090000.
    const BackupOutcome outcome = write_backup(some_world(), f.world, moment, 3);
    ASSERT_TRUE(outcome.written) << outcome.error;
    EXPECT_EQ(*outcome.written, f.dir / "backups" / "world-2026-12-20-140307.json");
    EXPECT_EQ(outcome.removal_error, "");
    std::set<std::string> expected = foreign;
    expected.insert({"world-2019-01-01-000000.json", "world-2026-12-20-120000-2.json",
                     "world-2026-12-20-120000.json", "world-2026-12-20-140307.json"});
    EXPECT_EQ(f.names(), expected);
    EXPECT_EQ(outcome.removed.size(), 2u);

    // Kept 0: every backup stays.
    const auto before = f.names();
    // The same moment again: the plain name is taken by the backup just written, so this one gets
    // -2.
    const BackupOutcome all = write_backup(some_world(), f.world, moment, 0);
    ASSERT_TRUE(all.written);
    EXPECT_EQ(all.written->filename(), "world-2026-12-20-140307-2.json");
    EXPECT_EQ(f.names().size(), before.size() + 1);
}

TEST(WriteBackup, TheNewOneIsKeptEvenWhenTheClockWentBack) {
    Folder f;
    f.put("world-2027-06-01-000000.json");
    f.put("world-2027-06-02-000000.json");
    // By date the new copy is the oldest of three, yet with a count of 2 it is the older of the
    // 2027 copies that goes. The new backup fills one of the places and is exempt from removal.
    const BackupOutcome outcome = write_backup(some_world(), f.world, moment, 2);
    ASSERT_TRUE(outcome.written);
    EXPECT_EQ(f.names(), (std::set<std::string>{"world-2026-12-20-140307.json",
                                                "world-2027-06-02-000000.json"}));
}

TEST(WriteBackup, AFailedBackupRemovesNothing) {
    Folder f;
    f.put("world-2026-12-19-090000.json");
    // Every name of that second taken: the backup cannot be written.
    f.put("world-2026-12-20-140307.json");
    // The plain name counts as copy 1, so the numbers from 2 up to the limit use up the rest.
    for (unsigned copy = 2; copy <= max_backups_per_second; ++copy)
        f.put("world-2026-12-20-140307-" + std::to_string(copy) + ".json");
    const auto before = f.names();
    // With a count of 1 a successful backup would clear out nearly all of these files, so an
    // unchanged listing shows that nothing is removed unless the write succeeded.
    const BackupOutcome outcome = write_backup(some_world(), f.world, moment, 1);
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(outcome.error, "every name for this second is taken");
    EXPECT_EQ(f.names(), before);

    // No folder can be made where a file stands: nothing written, nothing else touched.
    Folder g;
    fs::remove_all(g.dir / "backups");
    std::ofstream(g.dir / "backups") << "in the way";
    const BackupOutcome blocked = write_backup(some_world(), g.world, moment, 1);
    EXPECT_FALSE(blocked.written);
    EXPECT_NE(blocked.error.find("backups"), std::string::npos) << blocked.error;
    EXPECT_TRUE(fs::is_regular_file(g.dir / "backups"));
}

TEST(WriteBackup, MakesItsFolderAndWritesTheWorldDocument) {
    Folder f;
    fs::remove_all(f.dir / "backups");
    const BackupOutcome outcome = write_backup(some_world(), f.world, moment, 24);
    ASSERT_TRUE(outcome.written) << outcome.error;
    std::ifstream copy(*outcome.written);
    std::stringstream text;
    text << copy.rdbuf();
    // The backup is the world document byte for byte, with nothing added around it.
    EXPECT_EQ(text.str(), world_document(some_world()));
    EXPECT_EQ(file_bytes(*outcome.written), text.str().size());
}

// A small disk, backed up every minute with every backup kept: the backups
// stop where the world's next save would lose its room, each one skipped
// with a warning, and they go on once there is room again.
TEST(WriteBackup, BackupsNeverTakeTheRoomTheWorldsSaveNeeds) {
    Folder f;
    const std::uintmax_t world_bytes = 1 << 20;
    // Only the size of this file matters here; its content is not a world.
    std::ofstream(f.world) << std::string(world_bytes, 'w');
    const std::uintmax_t copy = world_document(some_world()).size();
    const std::uintmax_t needed = 2 * world_bytes + save_room_margin;
    // Room for five copies beyond what the save needs.
    std::uintmax_t capacity = world_bytes + needed + 5 * copy;
    // Measured afresh on each call, so every backup written shrinks the free space that small_disk
    // reports.
    const auto used = [&] {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(f.dir))
            if (entry.is_regular_file()) bytes += entry.file_size();
        return bytes;
    };
    const FreeSpace small_disk = [&](const fs::path& path) -> std::optional<std::uintmax_t> {
        // The space is asked for at the world's own folder, not at backups/.
        EXPECT_EQ(path, f.dir);
        return capacity - used();
    };

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int written = 0, skipped = 0;
    for (int minute = 0; minute < 8; ++minute) {
        // A count of 0 removes no old copy, so room never comes back by itself during the loop,
        // and the minute gives each backup a name of its own.
        const auto outcome = write_backup(some_world(), f.world,
                                          moment + std::chrono::minutes(minute), 0, small_disk);
        report_backup(outcome);
        written += outcome.written.has_value();
        skipped += outcome.skipped;
        EXPECT_GE(capacity - used(), needed) << "minute " << minute;
    }
    // small_disk captures capacity by reference and sees the change. Free space is now needed + 2
    // * copy, so one more backup fits.
    capacity += 2 * copy;  // an operator made room
    const auto after =
        write_backup(some_world(), f.world, moment + std::chrono::hours(1), 0, small_disk);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(written, 5);
    EXPECT_EQ(skipped, 3);
    EXPECT_EQ(f.names().size(), 6u);
    EXPECT_TRUE(after.written) << after.error;
    // One line for each of the five backups reported in the loop; the later sixth is never passed
    // to report_backup.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
    // Free space is rounded down and the need rounded up: 2047 bytes free show as 1 KiB, a need of
    // 1025 bytes as 2 KiB. The warning therefore never shows as much free as it says is needed.
    const std::string warning =
        "WARNING: Backup skipped (it would leave " + std::to_string((needed - copy) / 1024) +
        " KiB free on the disk of " + f.world.string() + ", and saving the world needs " +
        std::to_string((needed + 1023) / 1024) + " KiB)\n";
    // A skipped backup leaves the used space as it was, so the three warnings carry the same
    // numbers.
    EXPECT_EQ(err, warning + warning + warning);

    // Free space that cannot be read holds nothing back.
    const FreeSpace unknown = [](const fs::path&) { return std::nullopt; };
    EXPECT_TRUE(
        write_backup(some_world(), f.world, moment + std::chrono::hours(2), 0, unknown).written);
}

TEST(WriteBackup, AFailureIsAWarning) {
    Folder f;
    fs::remove_all(f.dir / "backups");
    std::ofstream(f.dir / "backups") << "a file where the folder should be";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    report_backup(write_backup(some_world(), f.world, moment, 1));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Only the beginning is compared, up to the path; the wording of the reason after it is left
    // open.
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("WARNING: Backup failed (" +
                                                                     (f.dir / "backups").string()));
}

}  // namespace
}  // namespace tessaly
