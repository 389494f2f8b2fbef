// Saving onto a disk that is full or read-only: the save is reported as
// failed, the world file already there stays intact, every later attempt is
// reported too, and once the disk is usable again the next save goes through
// with everything the failed ones missed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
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

// Runs a real server whose world file lies on a small tmpfs, then makes that disk fail under it.
// The fixture mounts the disk before each test and detaches it afterwards. A visit by one player
// is what triggers a save, so the tests drive saving by calling visit, then read the result from
// the server's output lines and from the file itself. The first test spoils and mends the same
// disk once per case, while the second starts the server on a disk that is already read-only.
bool is_save_warning(const std::string& line) {
    return line.starts_with("WARNING: World could not be saved (") && line.ends_with(")");
}

// Writes until the filesystem refuses; the errno of the refusal.
int fill(const fs::path& file) {
    // A failed open returns its errno too, so a caller comparing with ENOSPC cannot take it for a
    // full disk. A result of 0 means the cap was reached without a refusal.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string block(4096, 'x');
    int code = 0;
    for (int i = 0; i < 1024 && code == 0; ++i)  // 4 MiB at most, far above the disk's size
        if (::write(fd, block.data(), block.size()) < 0) code = errno;
    ::close(fd);
    return code;
}

// Both functions return true on success. The mend must fully undo the spoil, because the next case
// uses the same disk.
struct DiskCase {
    std::string label;
    std::string error_text;  // in the warning
    std::function<bool(const fs::path& disk)> spoil;
    std::function<bool(const fs::path& disk)> mend;
};

class ReliabilityDisk : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!private_mounts(why)) GTEST_SKIP() << why;
        disk_ = dir_->path() / "disk";
        fs::create_directory(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        // Set only after the mount succeeded: TearDown also runs after a skip and must not unmount
        // then.
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    // One player joins, sends its edits, leaves (the save) and is gone.
    void visit(ServerProcess& server, int y) {
        WsClient c(server.port());
        ASSERT_EQ(type_of(c.join("Keeper")), "welcome");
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
             // A remount ignores the source and type, hence the nulls. Leaving out MS_RDONLY in
             // the mend makes the disk writable again.
             return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k") ==
                    0;
         },
         [](const fs::path& disk) {
             return ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=256k") == 0;
         }},
    };
    const std::string saved_line = "World saved: " + (disk_ / "world.json").string();
    // Each visit with an edit gets a fresh height: 11 is saved and 12 lost in the first case, 13
    // and 14 in the second.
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
            // Moves past the warning just found, so the second attempt needs a warning of its own.
            from = *at + 1;
            EXPECT_EQ(world(), before) << "the old world file was touched";
        }
        const auto saved_count = [&] {
            auto lines = server.lines(Stream::out);
            return std::count(lines.begin(), lines.end(), saved_line);
        };
        EXPECT_EQ(saved_count(), 1) << "a failed save reported as saved\n" << server.transcript();

        ASSERT_TRUE(c.mend(disk_));
        // Counted before the visit, so that any new error line shows up as a difference.
        const auto errors = server.lines(Stream::err).size();
        visit(server, 0);
        ASSERT_TRUE(wait_until([&] { return saved_count() == 2; }, 3s)) << server.transcript();
        EXPECT_EQ(server.lines(Stream::err).size(), errors) << "the save after mending failed";
        const auto after = world();
        ASSERT_TRUE(after);
        // For a lost_y of 12 this is 3072 + 16 + 1 = 3089, so the file must contain "[3089,7]".
        const std::string lost_cell = std::to_string(lost_y * 256 + 1 * 16 + 1);
        EXPECT_NE(after->find("[" + lost_cell + ",7]"), std::string::npos)
            << "the edit the failed saves missed is not in the file: " << *after;
    }
}

TEST_F(ReliabilityDisk, ADiskThatIsReadOnlyAtStartIsNamedInTheBanner) {
    ASSERT_EQ(::mount(nullptr, disk_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=256k"), 0);
    const std::string world = (disk_ / "world.json").string();
    ServerProcess server({.config = R"({"seed":42,"world":")" + world + "\"}"}, dir_);
    ASSERT_TRUE(server.wait_banner()) << server.transcript();
    auto out = server.lines(Stream::out);
    // Must be fatal, since out[2] is read next.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2], "World file: " + world + " (cannot be saved: no file can be created in " +
                          disk_.string() + "/ (Read-only file system))");
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

}  // namespace
}  // namespace tessaly::e2e
