// The world's dated copies in backups/: their names, and which old ones a
// new backup removes.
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

// A scratch directory with an empty backups folder, deleted again with the object. Its name comes
// from the object's own address, so two Folders alive in one test get different directories.
struct Folder {
    fs::path dir = fs::temp_directory_path() /
                   ("tessaly-backups-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::path world = dir / "world.json";
    Folder() {
        // Clears what an earlier run may have left under the same address; old files would upset
        // the exact comparisons of names.
        fs::remove_all(dir);
        fs::create_directories(dir / "backups");
    }
    ~Folder() { fs::remove_all(dir); }
    void put(const std::string& name, const std::string& text = "old") const {
        std::ofstream(dir / "backups" / name) << text;
    }
    // Lists subfolders as well as files, in a set, so the order in which the directory is read
    // does not matter.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir / "backups"))
            found.insert(entry.path().filename().string());
        return found;
    }
};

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
    // The first copy of a second has no number and later ones run from 2 to 100, so -1, -101 and
    // the zero-padded -02 are not names a backup can have. The time must have all its digits, the
    // extension must be exactly .json, and the part before the date must be the world's whole
    // stem, which rules out "my world".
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
    // Reading back a name just built must return the same second and copy number, so that the
    // writer recognises its own files when it looks for old ones.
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
    // A folder with a fitting name neither counts towards the limit nor is removed.
    fs::create_directory(f.dir / "backups" / "world-2019-01-01-000000.json");  // a folder

    // With the new one there are five backups and three may stay. Sorted by second and then copy
    // number, the new one and both from 12:00:00 are newest, so 2026-12-19 and 2025-01-01 go.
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
    const BackupOutcome all = write_backup(some_world(), f.world, moment, 0);
    ASSERT_TRUE(all.written);
    // The plain name for this second was taken by the save above, so the copy number moves on to
    // 2.
    EXPECT_EQ(all.written->filename(), "world-2026-12-20-140307-2.json");
    EXPECT_EQ(f.names().size(), before.size() + 1);
}

TEST(WriteBackup, TheNewOneIsKeptEvenWhenTheClockWentBack) {
    Folder f;
    f.put("world-2027-06-01-000000.json");
    f.put("world-2027-06-02-000000.json");
    // By date the new backup is the oldest of three. It still takes one of the two places, and the
    // other goes to the newest of the rest, so 2027-06-01 is removed.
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
    // The plain name above is copy 1, so the numbered ones start at 2.
    for (unsigned copy = 2; copy <= max_backups_per_second; ++copy)
        f.put("world-2026-12-20-140307-" + std::to_string(copy) + ".json");
    const auto before = f.names();
    // A limit of 1 would have most of these files removed if the clean-up ran. It must not run
    // after a failed write, or old backups would go without a new one to replace them.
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
    // The message has to name the path that was in the way.
    EXPECT_NE(blocked.error.find("backups"), std::string::npos) << blocked.error;
    EXPECT_TRUE(fs::is_regular_file(g.dir / "backups"));
}

TEST(WriteBackup, MakesItsFolderAndWritesTheWorldDocument) {
    Folder f;
    // Takes away the folder that the constructor made, so the backup has to create it.
    fs::remove_all(f.dir / "backups");
    const BackupOutcome outcome = write_backup(some_world(), f.world, moment, 24);
    ASSERT_TRUE(outcome.written) << outcome.error;
    std::ifstream copy(*outcome.written);
    std::stringstream text;
    text << copy.rdbuf();
    // Compared with the document of a second, equal snapshot: a backup has the same text as a
    // world file and can be loaded like one.
    EXPECT_EQ(text.str(), world_document(some_world()));
    EXPECT_EQ(file_bytes(*outcome.written), text.str().size());
}

}  // namespace
}  // namespace tessaly
