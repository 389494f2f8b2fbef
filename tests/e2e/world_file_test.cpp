// The world file as an operator meets it: one server per world, folders and
// links, saves that cannot work, and a player's deepest state across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// The saved world holds this edit as [511,7] under "end" and "-1,-1". Two tests below look for
// that exact text, so a change to the position or the id here needs the same change there.
const std::string end_edit = R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})";

// The path is pasted into the JSON as it is, without escaping, so a quote or backslash in it would
// break the configuration. The seed is fixed because a banner check below expects "Seed 42".
std::string world_config(const std::string& world) {
    return R"({"seed":42,"world":")" + world + "\"}";
}

// True only if the server ends by itself with status 0 within the backstop. A timeout leaves the
// status empty and counts as a failure, as does any other exit code. After true the process is
// gone, so its files can be read without racing a save.
bool stops_cleanly(ServerProcess& server, int signal = SIGINT) {
    server.send_signal(signal);
    auto status = server.wait_exit(backstop);
    return status && status->exited && status->code == 0;
}

TEST(WorldFile, ASecondServerOnTheSameWorldEndsWithStatusOneWhileTheFirstServesOn) {
    auto dir = std::make_shared<TempDir>();
    // The link is made before world.json exists, which a symlink allows. It gives the same world a
    // second name, so the loop below also checks that the claim holds when the world is reached
    // through a link.
    fs::create_symlink("world.json", dir->path() / "link.json");
    auto first =
        std::make_unique<ServerProcess>(ServerOptions{.config = world_config("world.json")}, dir);
    for (const std::string world : {"world.json", "link.json"}) {
        SCOPED_TRACE(world);
        // This server is expected to end before it listens, so the constructor must not wait for
        // it to be ready.
        ServerProcess second({.config = world_config(world), .wait_ready = false}, dir);
        auto status = second.wait_exit(backstop);
        ASSERT_TRUE(status) << "the second server must end by itself\n" << second.transcript();
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        auto err = second.lines(Stream::err);
        // Fatal on purpose: err[0] is read next and would be out of range if nothing had been
        // written.
        ASSERT_EQ(err.size(), 1u) << second.transcript();
        // The message carries the first server's process id and the path as configured, so the
        // second round expects link.json here and not the file it points to.
        EXPECT_TRUE(err[0].starts_with("World file in use: another server (process " +
                                       std::to_string(first->child().pid()) +
                                       ") is running on the world file " + world + " and holds "))
            << err[0];
        for (const auto& line : second.lines(Stream::out))
            EXPECT_EQ(line.find("Listening on"), std::string::npos) << line;

        // Joining after each refusal shows that the attempt did not disturb the running server.
        // The name differs per round.
        WsClient player(first->port());
        EXPECT_EQ(type_of(player.join("After " + world)), "welcome") << "the first serves on";
    }
    // A server that dies leaves no lock behind.
    first->child().kill_all();
    // Same folder and same world as the killed server. A claim left over would end this one with
    // status 1, and the clean stop below would fail.
    ServerProcess after({.config = world_config("world.json")}, dir);
    EXPECT_TRUE(stops_cleanly(after)) << after.transcript();

    // Worlds in memory only claim nothing.
    ServerProcess ram_a({.config = world_config("")}, dir);
    // Both run at the same time in one folder, so a claim made by the first would show as a failed
    // start or stop of the second.
    ServerProcess ram_b({.config = world_config("")}, dir);
    EXPECT_TRUE(stops_cleanly(ram_a));
    EXPECT_TRUE(stops_cleanly(ram_b));
}

// One player joins, makes the edit and leaves: the last leave saves.
void visit_with_edit(ServerProcess& server) {
    WsClient ann(server.port());
    // In a helper, ASSERT returns only from the helper. A failure here marks the test as failed,
    // but the caller goes on to its own waits.
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ann.send(end_edit);
    // The edit must be through before the client leaves, since the save that follows the leave is
    // what the callers inspect.
    ASSERT_TRUE(ann.sync());
    ann.close();
}

TEST(WorldFile, AMissingFolderIsMadeAtStartAndTheFirstSaveLandsInIt) {
    ServerProcess server({.config = world_config("saves/2026/world.json")});
    ASSERT_TRUE(server.wait_banner());
    auto out = server.lines(Stream::out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "Created folder saves/2026/ for the world file");
    visit_with_edit(server);
    // The save happens in the server after the client has gone, so the file is read only once this
    // line reports it done.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "World saved: saves/2026/world.json"))
        << server.transcript();
    auto file = server.dir()->read("saves/2026/world.json");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find(R"("edits":{"end":{"-1,-1":[[511,7]]}})"), std::string::npos) << *file;
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
}

TEST(WorldFile, WhenSavesCannotWorkTheBannerSaysWhyAndNoSaveIsReportedAsDone) {
    auto dir = std::make_shared<TempDir>();
    // A plain file takes the name the folder needs, so creating the folder fails with "Not a
    // directory", the reason the banner must repeat.
    dir->write("blocker", "a file where the folder should be");
    ServerProcess server({.config = world_config("blocker/world.json"), .pipe_stdin = true}, dir);
    ASSERT_TRUE(server.wait_banner());
    auto out = server.lines(Stream::out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2],
              "World file: blocker/world.json (cannot be saved: its folder blocker/ could not be "
              "created: Not a directory)");

    const auto is_warning = [](const std::string& l) {
        return l.starts_with("WARNING: World could not be saved (");
    };
    visit_with_edit(server);  // the last leave's save
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[-] Player Ann (0) disconnected"));
    ASSERT_TRUE(server.wait_for_line(Stream::err, is_warning)) << server.transcript();
    // The console takes the commands in order, so the answer to "list" shows that "save" was taken
    // first.
    ASSERT_TRUE(server.write_stdin("save\nlist\n"));  // the console's save
    ASSERT_TRUE(server.wait_for_line(Stream::out, "0 players in the game"));
    // The last leave already produced one such warning; the console's save has to produce another.
    ASSERT_TRUE(server.wait_for_line(Stream::err, is_warning, backstop, 1)) << server.transcript();
    for (const auto& line : server.lines(Stream::out))
        EXPECT_FALSE(line.starts_with("World saved")) << line;
}

// A world path that names a folder is said to be unsaveable from the start;
// no save, backup or stop pretends otherwise, and nothing is made there.
TEST(WorldFile, AWorldPathThatNamesAFolderCannotBeSavedAndNothingIsMadeThere) {
    // The reason in `why` is expected word for word in three places: the banner, the failed save
    // and the failed backup. `folder_there` says whether the folder exists before the server
    // starts.
    struct Case {
        std::string world;
        bool folder_there;
        std::string why;
    };
    const Case cases[] = {
        {"saves", true,
         "saves is a folder, not a file; name a file in it, such as saves/world.json"},
        {"world.json/", false,
         "world.json/ names a folder, not a file; leave out the \"/\" at its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.world);
        auto dir = std::make_shared<TempDir>();
        // Emergency files go to TMPDIR. A folder of its own keeps them out of `dir`, whose
        // contents are compared exactly at the end.
        TempDir emergency;
        if (c.folder_there) fs::create_directory(dir->path() / c.world);
        ServerProcess server({.config = world_config(c.world),
                              .pipe_stdin = true,
                              .env = {{"TMPDIR", emergency.path().string()}}},
                             dir);
        ASSERT_TRUE(server.wait_banner()) << server.transcript();
        auto out = server.lines(Stream::out);
        ASSERT_GE(out.size(), 3u);
        EXPECT_EQ(out[1],
                  "Tessaly Server \u00b7 Seed 42 \u00b7 Mode: open (anyone can join, no password)")
            << "no line between the configuration's and the banner: " << server.transcript();
        EXPECT_EQ(out[2], "World file: " + c.world + " (cannot be saved: " + c.why + ")");
        EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();

        visit_with_edit(server);
        const std::string not_saved = "WARNING: World could not be saved (" + c.why + ")";
        ASSERT_TRUE(server.wait_for_line(Stream::err, not_saved)) << server.transcript();
        ASSERT_TRUE(server.write_stdin("backup\n"));
        ASSERT_TRUE(server.wait_for_line(Stream::err, "WARNING: Backup failed (" + c.why + ")"))
            << server.transcript();

        server.send_signal(SIGINT);
        const auto status = server.wait_exit(backstop);
        ASSERT_TRUE(status) << server.transcript();
        EXPECT_TRUE(status->exited);
        // Saving elsewhere is not a clean stop: the status is 1, so whoever started the server can
        // tell that the configured world was not written.
        EXPECT_EQ(status->code, 1) << "the world went to an emergency file, not to " << c.world;
        ASSERT_TRUE(server.wait_for_line(Stream::err, [](const std::string& l) {
            return l.starts_with("WARNING: The world could not be saved to ");
        })) << server.transcript();
        for (const auto& line : server.lines(Stream::out))
            EXPECT_FALSE(line.starts_with("World saved")) << line;

        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir->path()))
            names.push_back(fs::relative(entry.path(), dir->path()).string());
        // Directory iteration has no fixed order, so the names are sorted before the comparison.
        // The expected lists must be in sorted order too: "saves" comes before
        // "server-config.json".
        std::sort(names.begin(), names.end());
        const std::vector<std::string> left =
            c.folder_there ? std::vector<std::string>{"saves", "server-config.json"}
                           : std::vector<std::string>{"server-config.json"};
        EXPECT_EQ(names, left) << "no folder, lock, backup or temporary file made";
    }
}

// A value nested `depth` levels, arrays and objects in turn.
std::string nested_value(std::size_t depth) {
    // Openers are appended and closers put in front, so they pair up from the inside out. Depth 3
    // gives [1,{"a":[1,0]}], and depth 0 gives just 0.
    std::string open, close;
    for (std::size_t level = 0; level < depth; ++level) {
        open += level % 2 == 0 ? "[1," : "{\"a\":";
        close.insert(0, level % 2 == 0 ? "]" : "}");
    }
    return open + "0" + close;
}

// The deepest "data" the server takes: a message may nest 127 levels.
constexpr std::size_t deepest_state = 126;

// One full run of a server on the folder's world: start, join as Ann, stop. It returns the text of
// her state as sent in the welcome, or an empty string if there is none. The stop saves the world
// again, so each call also changes the files in the folder.
std::string welcome_state_of(const std::shared_ptr<TempDir>& dir) {
    ServerProcess server({.config = world_config("world.json")}, dir);
    WsClient ann(server.port());
    auto welcome = ann.join("Ann");
    EXPECT_TRUE(stops_cleanly(server)) << server.transcript();
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();
    const std::string key = R"("state":)";
    if (!welcome || welcome->find(key) == std::string::npos) return "";
    // "state" is the welcome's last member: up to its closing brace.
    const auto at = welcome->find(key) + key.size();
    // The length leaves out one character, the brace that closes the welcome. A member added after
    // "state" would end up in the result.
    return welcome->substr(at, welcome->size() - at - 1);
}

TEST(WorldFile, TheDeepestStateAPlayerCanSendComesBackAfterARestart) {
    auto dir = std::make_shared<TempDir>();
    {
        ServerProcess server({.config = world_config("world.json")}, dir);
        WsClient ann(server.port());
        ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
        // The message object is itself one level, so 126 levels of data make 127 in all. The next
        // line makes 128 and must not replace the state stored here.
        ann.send(R"({"t":"state","data":)" + nested_value(deepest_state) + "}");
        ann.send(R"({"t":"state","data":)" + nested_value(deepest_state + 1) + "}");  // refused
        // Also shows that the refused message did not cost Ann her connection.
        ASSERT_TRUE(ann.sync());
        ASSERT_TRUE(stops_cleanly(server)) << server.transcript();
    }
    EXPECT_EQ(welcome_state_of(dir), nested_value(deepest_state)) << "read back after a restart";
    // That second run's save kept the first file as the backup; restored, it reads too.
    const auto backup = dir->read("world.json.bak");
    ASSERT_TRUE(backup);
    EXPECT_NE(backup->find(nested_value(deepest_state)), std::string::npos);
    // Putting the backup in place of the world file makes the next run load it, which tests the
    // backup by reading it and not only by its text.
    dir->write("world.json", *backup);
    EXPECT_EQ(welcome_state_of(dir), nested_value(deepest_state)) << "read back from the backup";
}

TEST(WorldFile, AWorldPathThatIsALinkIsSavedThroughToItsTarget) {
    auto dir = std::make_shared<TempDir>();
    fs::create_directory(dir->path() / "real");
    fs::create_symlink("real/world.json", dir->path() / "world.json");
    ServerProcess server({.config = world_config("world.json")}, dir);
    ASSERT_TRUE(server.wait_banner());
    auto out = server.lines(Stream::out);
    ASSERT_GE(out.size(), 2u);
    // The target file does not exist yet, so only its folder can be made canonical and the name is
    // added after it. This is needed because the temporary folder's own path may contain links.
    EXPECT_EQ(out[1], "World file world.json is a link: saving to " +
                          fs::canonical(dir->path() / "real").string() + "/world.json");
    visit_with_edit(server);
    ASSERT_TRUE(server.wait_for_line(Stream::out, "World saved: world.json"));
    ASSERT_TRUE(stops_cleanly(server));
    // symlink_status looks at the link itself. A save that renamed a new file over the configured
    // path would leave a regular file here and the target untouched.
    EXPECT_EQ(fs::symlink_status(dir->path() / "world.json").type(), fs::file_type::symlink);
    auto file = dir->read("real/world.json");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find(R"("edits":{"end":{"-1,-1":[[511,7]]}})"), std::string::npos) << *file;
    // The backup belongs beside the real file, not beside the link.
    EXPECT_TRUE(dir->exists("real/world.json.bak"));
}

}  // namespace
}  // namespace tessaly::e2e
