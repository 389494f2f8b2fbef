/*
 * Claims world files in a fresh temporary directory and checks who gets the claim, what is printed
 * and what is left on disk. A claim lasts as long as the Outcome that holds it, so the tests use
 * scopes to decide when it is let go. A refusal is a text in place of the WorldClaim, whereas a
 * world that cannot be locked or saved still yields a claim, marked by a negative lock descriptor
 * or by a reason in unsaveable.
 */
#include "disk/world_claim.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "disk/world_file.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// A claim on real files in a directory of its own; the lines it printed on
// standard output and standard error.
class Claim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaly-claim-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so dir can be taken from it only
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // With an error code a failed cleanup does not throw and so does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // The result of one claim with its output. held() is null on a refusal; otherwise it points
    // into this object and is valid only while the object lives.
    struct Outcome {
        std::variant<WorldClaim, std::string> claim;
        std::string out, err;
        WorldClaim* held() { return std::get_if<WorldClaim>(&claim); }
    };
    static Outcome claim(const fs::path& world) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto claim = claim_world_file(world);
        // Both captures have to end before the return, or later assertion messages would be
        // swallowed. The claim is moved out, so the lock passes to the caller instead of being
        // released here.
        std::string out = ::testing::internal::GetCapturedStdout();
        return {std::move(claim), std::move(out), ::testing::internal::GetCapturedStderr()};
    }

    fs::path dir;
};

TEST_F(Claim, OneClaimPerWorldFileUntilItsHolderLetsGo) {
    const fs::path world = dir / "world.json";
    const fs::path link = dir / "other-name.json";
    // The relative target is resolved from the link's folder, so both names lead to the same world
    // file.
    fs::create_symlink("world.json", link);
    {
        auto first = claim(world);
        ASSERT_TRUE(first.held());
        EXPECT_EQ(first.out, "");
        EXPECT_EQ(first.err, "");
        EXPECT_FALSE(first.held()->unsaveable);
        EXPECT_TRUE(fs::is_regular_file(dir / "world.json.lock"));

        // Another open of the lock file conflicts as another process's would.
        for (const fs::path& again : {world, link}) {
            // Through either name the claim meets the same lock, while the message repeats the
            // name the caller gave.
            SCOPED_TRACE(again.string());
            auto second = claim(again);
            ASSERT_FALSE(second.held());
            const std::string& why = std::get<std::string>(second.claim);
            EXPECT_NE(why.find("is running on the world file " + again.string()), std::string::npos)
                << why;
            // The process named is the holder, which here is the test itself.
            EXPECT_NE(why.find("(process " + std::to_string(::getpid()) + ")"), std::string::npos)
                << why;
        }
    }
    // Its descriptor closed, as when the process ends in any way: no stale lock.
    auto after = claim(world);
    EXPECT_TRUE(after.held());
}

TEST_F(Claim, SaysWhereALinkLeadsAndMakesAMissingFolder) {
    const fs::path link = dir / "world.json";
    // The link dangles at first: neither the target nor its folders exist, and the claim has to
    // create the folders where the link leads.
    fs::create_symlink("saves/2026/world.json", link);
    auto outcome = claim(link);
    ASSERT_TRUE(outcome.held());
    EXPECT_FALSE(outcome.held()->unsaveable);
    const std::string real = (dir / "saves" / "2026" / "world.json").string();
    // The order is fixed: the line about the link comes first, then the one about the folder made
    // for its target.
    EXPECT_EQ(outcome.out, "World file " + link.string() + " is a link: saving to " + real +
                               "\nCreated folder " + (dir / "saves" / "2026").string() +
                               "/ for the world file\n");
    EXPECT_TRUE(fs::is_directory(dir / "saves" / "2026"));
    EXPECT_TRUE(fs::is_regular_file(dir / "saves" / "2026" / "world.json.lock"));
    EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);
    // Nothing else is left behind by the test that a file can be made there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "saves" / "2026"), {}), 1);
}

// Whatever another user planted at the lock's name, nothing is written
// through it and the claim never waits on it.
TEST_F(Claim, ALinkOrAPipeAtTheLockIsNeverFollowed) {
    const fs::path world = dir / "world.json";
    const fs::path lock = dir / "world.json.lock";
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "not yours";

    fs::create_symlink(victim, lock);
    {
        auto outcome = claim(world);
        ASSERT_TRUE(outcome.held());
        EXPECT_EQ(outcome.err, "");
        // A descriptor of 0 or more means the lock file is open; the pipe case below ends with a
        // negative one.
        EXPECT_GE(outcome.held()->lock.get(), 0);
        // symlink_status does not follow links, so a regular file here means that the planted link
        // was replaced and not merely pointed elsewhere.
        EXPECT_EQ(fs::symlink_status(lock).type(), fs::file_type::regular);
        EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        std::ifstream pid(lock);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pid), {}),
                  std::to_string(::getpid()) + "\n");
        std::ifstream kept(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not yours");
        EXPECT_FALSE(claim(world).held()) << "the lock made anew is the one that counts";
    }

    // mkfifo fails on a name that exists, so the lock file of the first part has to go.
    fs::remove(lock);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    // Nobody has the other end of the pipe open, so an ordinary blocking open for reading or
    // writing would hang here.
    auto outcome = claim(world);
    ASSERT_TRUE(outcome.held());
    // The claim is still granted, without a lock, and the warning says what protection is lost.
    EXPECT_LT(outcome.held()->lock.get(), 0);
    EXPECT_EQ(outcome.err,
              "WARNING: The world file " + world.string() + " could not be locked (open " +
                  lock.string() +
                  ": not a regular file); a second server on it would not be noticed\n");
}

TEST_F(Claim, SaysWhySavesWillFail) {
    // A regular file used as a parent folder makes creating blocker/inner fail with "Not a
    // directory".
    std::ofstream(dir / "blocker") << "a file where the folder should be";
    const struct {
        const char* name;
        fs::path world;
        std::string why;
    } cases[] = {
        {"folder in the way", dir / "blocker" / "inner" / "world.json",
         "its folder " + (dir / "blocker" / "inner").string() +
             "/ could not be created: Not a directory"},
        {"links in a loop", dir / "loop.json",
         "follow link " + (dir / "loop.json").string() + ": Too many levels of symbolic links"},
    };
    // A link to itself never resolves, which the system reports as too many levels of symbolic
    // links.
    fs::create_symlink("loop.json", dir / "loop.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = claim(c.world);
        ASSERT_TRUE(outcome.held());
        // Asserted before the dereference below; the claim is held although saving cannot work.
        ASSERT_TRUE(outcome.held()->unsaveable);
        EXPECT_EQ(*outcome.held()->unsaveable, c.why);
        // The claim prints no warning of its own here: the reason travels in unsaveable, and
        // world_line puts it into the line about the world file.
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(world_line(c.world, nullptr, &*outcome.held()->unsaveable),
                  "World file: " + c.world.string() + " (cannot be saved: " + c.why + ")");
    }
}

}  // namespace
}  // namespace tessaly
