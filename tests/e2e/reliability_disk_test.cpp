// Saving onto a disk that is full or read-only: the save is reported as
// failed, the world file already there stays intact, every later attempt is
// reported too, and once the disk is usable again the next save goes through
// with everything the failed ones missed. Backups never take the room the
// save needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;

// Checks only the fixed start and the closing bracket. The reason inside the brackets differs by
// case, so the caller looks for that text itself.
bool is_save_warning(const std::string& line) {
    return line.starts_with("WARNING: World could not be saved (") && line.ends_with(")");
}

// Writes until the filesystem refuses; the errno of the refusal.
int fill(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string block(4096, 'x');
    int code = 0;
    // A short write is not a refusal: it returns a positive count, so the loop goes round again
    // and the next write reports the error. If all 1024 blocks fit, the result is 0, which the
    // caller's comparison with ENOSPC turns into a failed test.
    for (int i = 0; i < 1024 && code == 0; ++i)  // 4 MiB at most, far above the disk's size
        if (::write(fd, block.data(), block.size()) < 0) code = errno;
    ::close(fd);
    return code;
}

// One way to make the disk unusable. Both functions return true on success, and mend must undo
// spoil completely because the cases share one mount.
struct DiskCase {
    std::string label;
    std::string error_text;  // in the warning
    std::function<bool(const fs::path& disk)> spoil;
    std::function<bool(const fs::path& disk)> mend;
};

class ReliabilityDisk : public ::testing::Test {
protected:
    // A machine that does not allow mounts skips these tests instead of failing them.
    void SetUp() override {
        std::string why;
        if (!private_mounts(why)) GTEST_SKIP() << why;
        disk_ = dir_->path() / "disk";
        fs::create_directory(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        // Set only after the mount succeeded: googletest runs TearDown even when SetUp skipped,
        // and there would be nothing to unmount then.
        mounted_ = true;
    }
    void TearDown() override {
        // MNT_DETACH takes the mount out of the tree at once, even if something still has a file
        // open on it. It happens before dir_ is released, since members are destroyed after
        // TearDown.
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    // One player joins, sends its edits, leaves (the save) and is gone.
    void visit(ServerProcess& server, int y) {
        // The connection lasts until the end of this function, so returning is what makes the
        // player leave. A failed assertion here ends only the visit, not the calling test.
        WsClient c(server.port());
        ASSERT_EQ(type_of(c.join("Keeper")), "welcome");
        // Zero or below means a visit without an edit.
        if (y > 0)
            c.send(R"({"t":"set","d":"over","x":1,"y":)" + std::to_string(y) + R"(,"z":1,"id":7})");
        ASSERT_TRUE(c.sync());
    }
    std::optional<std::string> world() const { return dir_->read("disk/world.json"); }

    std::shared_ptr<TempDir> dir_ = std::make_shared<TempDir>();
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(ReliabilityDisk, AFailedSaveKeepsTheOldFileAndTheNextSaveCatchesUp) {
    const std::vector<DiskCase> cases = {
        {"full disk", "No space left on device",
         [](const fs::path& disk) { return fill(disk / "filler") == ENOSPC; },
         [](const fs::path& disk) { return fs::remove(disk / "filler"); }},
        {"read-only disk", "Read-only file system",
         [](const fs::path& disk) {
             return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k") ==
                    0;
         },
         [](const fs::path& disk) {
             // Remounting without MS_RDONLY makes the disk writable again; the files on it stay.
             return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=256k") == 0;
         }},
    };
    const std::string saved_line = "World saved: " + (disk_ / "world.json").string();
    // Runs on across the cases so that each edit lands in a cell of its own: 11 and 12 for the
    // full disk, 13 and 14 for the read-only one.
    int y = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ServerProcess server(
            {.config = R"({"seed":42,"world":")" + (disk_ / "world.json").string() + "\"}"}, dir_);
        visit(server, ++y);
        ASSERT_TRUE(server.wait_for_line(Stream::out, saved_line));
        const auto before = world();
        ASSERT_TRUE(before);

        ASSERT_TRUE(c.spoil(disk_));
        const int lost_y = ++y;
        visit(server, lost_y);
        // Moves past each warning found, so the second attempt needs a new warning and cannot
        // match the first one again.
        std::size_t from = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt) visit(server, 0);  // nothing new, but the failed save is still owed
            auto at = server.wait_for_line(
                Stream::err,
                [&](const std::string& l) {
                    return is_save_warning(l) && l.find(c.error_text) != std::string::npos;
                },
                3s, from);
            ASSERT_TRUE(at) << "attempt " << attempt << "\n" << server.transcript();
            if (attempt == 0)
                std::printf("%s: %s\n", c.label.c_str(), server.lines(Stream::err)[*at].c_str());
            from = *at + 1;
            EXPECT_EQ(world(), before) << "the old world file was touched";
        }
        // Each case starts its own server, so the count starts from zero: one line from the first
        // visit, and a second only after mending.
        const auto saved_count = [&] {
            auto lines = server.lines(Stream::out);
            return std::count(lines.begin(), lines.end(), saved_line);
        };
        EXPECT_EQ(saved_count(), 1) << "a failed save reported as saved\n" << server.transcript();

        ASSERT_TRUE(c.mend(disk_));
        // Taken before the visit, so that the earlier, expected warnings are not held against the
        // save that follows.
        const auto errors = server.lines(Stream::err).size();
        visit(server, 0);
        ASSERT_TRUE(wait_until([&] { return saved_count() == 2; }, backstop))
            << server.transcript();
        EXPECT_EQ(server.lines(Stream::err).size(), errors) << "the save after mending failed";
        const auto after = world();
        ASSERT_TRUE(after);
        // The cell index is y * 256 + z * 16 + x with x and z both 1; for the first case's lost
        // edit at y 12 that is 3072 + 16 + 1 = 3089.
        const std::string lost_cell = std::to_string(lost_y * 256 + 1 * 16 + 1);
        EXPECT_NE(after->find("[" + lost_cell + ",7]"), std::string::npos)
            << "the edit the failed saves missed is not in the file: " << *after;
    }
}

TEST_F(ReliabilityDisk, ADiskThatIsReadOnlyAtStartIsNamedInTheBanner) {
    // Must come before the server starts, because the banner reports the state found at startup.
    ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
    const std::string world = (disk_ / "world.json").string();
    ServerProcess server({.config = R"({"seed":42,"world":")" + world + "\"}"}, dir_);
    ASSERT_TRUE(server.wait_banner()) << server.transcript();
    auto out = server.lines(Stream::out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2], "World file: " + world + " (cannot be saved: no file can be created in " +
                          disk_.string() + "/ (Read-only file system))");
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

// Backups every 0.6 s, every one kept, on a disk with little more room than
// the world's save needs: they stop before they take that room, each one
// then skipped with a warning, and the stop still saves the world.
TEST_F(ReliabilityDisk, BackupsLeaveTheWorldsSaveItsRoom) {
    // The fixture's 256 KiB could not hold the 16 MiB margin, so the same tmpfs is enlarged in
    // place.
    ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT, "size=20m"), 0);
    struct statvfs room {};
    ASSERT_EQ(::statvfs(disk_.c_str(), &room), 0);
    const std::uint64_t free_bytes = std::uint64_t(room.f_bavail) * room.f_frsize;
    const std::uint64_t margin = 16 << 20;  // the server's save room margin
    const std::uint64_t spare = 40 << 10;   // about ten backups' pages
    // Also keeps the unsigned subtraction for the filler's size from wrapping round.
    ASSERT_GT(free_bytes, margin + spare);
    {
        const int fd = ::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Really allocates the pages, where merely setting the length would leave a sparse file
        // and the space free. What remains is margin plus spare, 16,777,216 + 40,960 bytes. The
        // call returns its error number directly, hence the comparison with 0.
        ASSERT_EQ(::posix_fallocate(fd, 0, off_t(free_bytes - margin - spare)), 0);
        ::close(fd);
    }
    const std::string world = (disk_ / "world.json").string();
    ServerProcess server(
        {.config = R"({"seed":42,"backup_every_minutes":0.01,"backups_kept":0,"world":")" + world +
                   "\"}"},
        dir_);
    WsClient c(server.port());
    ASSERT_EQ(type_of(c.join("Builder")), "welcome");
    const auto skipped = [world](const std::string& l) {
        return l.starts_with("WARNING: Backup skipped (it would leave ") &&
               l.find(" free on the disk of " + world + ", and saving the world needs ") !=
                   std::string::npos;
    };
    // A change before every backup, until they stop for want of room.
    bool stopped = false;
    // The height cycles through 2 to 91 while z keeps growing, so no cell repeats: step 95 edits
    // height 7 at z 95.
    for (int y = 0; y < 600 && !stopped; ++y) {
        c.send(R"({"t":"set","d":"over","x":1,"y":)" + std::to_string(y % 90 + 2) + R"(,"z":)" +
               std::to_string(y) + R"(,"id":7})");
        ASSERT_TRUE(c.sync());
        // The wait also paces the loop: up to 100 ms a step gives several edits per backup
        // interval.
        stopped = server.wait_for_line(Stream::err, skipped, 100ms).has_value();
    }
    ASSERT_TRUE(stopped) << server.transcript();
    const auto out = server.lines(Stream::out);
    const auto written = std::count_if(out.begin(), out.end(), [](const std::string& l) {
        return l.starts_with("Backup written: ");
    });
    // Without this, a server that skipped every backup from the start would pass.
    EXPECT_GT(written, 0) << server.transcript();
    ASSERT_EQ(::statvfs(disk_.c_str(), &room), 0);
    EXPECT_GE(std::uint64_t(room.f_bavail) * room.f_frsize, margin);
    // The line is known to be there, so a zero timeout is enough to get its index.
    std::printf(
        "%ld backups written, then: %s\n", long(written),
        server.lines(Stream::err)[*server.wait_for_line(Stream::err, skipped, 0ms)].c_str());

    // The builder is still connected here, so this save comes from the stop and not from a player
    // leaving.
    server.send_signal(SIGINT);
    ASSERT_TRUE(server.wait_for_line(Stream::out, "World saved", backstop)) << server.transcript();
    const auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status && status->exited) << server.transcript();
    EXPECT_EQ(status->code, 0) << server.transcript();
    for (const auto& l : server.lines(Stream::err))
        EXPECT_TRUE(skipped(l)) << "only the skipped backups warn: " << l;
}

}  // namespace
}  // namespace tessaly::e2e
