// Stopping the real binary by signal: what it saves and prints, and its status.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// One way of stopping the server. With persistent set the configuration names world.json and a
// save is expected; without it no file may appear.
struct StopCase {
    std::string label;
    int signal;
    bool persistent;
    bool player_with_edit;  // a player is still in, with an unsaved edit
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// StopCase. Failures then show the label instead of the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.label;
}

class Stop : public ::testing::TestWithParam<StopCase> {};

// A hang-up ignored by whoever started the tests stays ignored in the server.
bool hang_up_ignored_here() {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

TEST_P(Stop, SavesThenStopsWithStatusZero) {
    const auto& c = GetParam();
    // With the hang-up ignored the server would never stop, and the wait for its exit would run
    // out.
    if (c.signal == SIGHUP && hang_up_ignored_here()) GTEST_SKIP() << "SIGHUP is ignored here";
    ServerProcess server({.config = c.persistent ? R"({"seed":42,"world":"world.json"})"
                                                 : R"({"seed":42,"world":""})"});
    // Declared outside the block so that the connection is still open when the signal arrives.
    // Closing it earlier would add a leave line, and the last leave would save the edit before the
    // stop could.
    std::unique_ptr<WsClient> ann;
    if (c.player_with_edit) {
        ann = std::make_unique<WsClient>(server.port());
        ASSERT_EQ(type_of(ann->join("Ann")), "welcome");
        ann->send(R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})");
        // The edit must have reached the world before the signal is sent, or the expected file
        // contents would depend on timing.
        ASSERT_TRUE(ann->sync());
    }
    // The result is used below as an offset into the output lines: what stands before it is
    // start-up text, and what follows is compared in full.
    auto banner_end = server.wait_banner();
    ASSERT_TRUE(banner_end) << server.transcript();
    server.send_signal(c.signal);
    auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status) << "still running after the signal\n" << server.transcript();
    // Tells a normal exit from death by the signal itself, which would mean that the signal had
    // not been handled.
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);

    auto out = server.lines(Stream::out);
    std::vector<std::string> tail(out.begin() + static_cast<std::ptrdiff_t>(*banner_end),
                                  out.end());
    using Texts = std::vector<std::string>;
    // Built in the order the server prints. For a persistent world with a player in, that is the
    // join line, "World saved", "Server stopped". The save line carries no file name here, unlike
    // the one after a last leave.
    Texts expected;
    if (c.player_with_edit) expected.push_back("[+] Player Ann (0) connected");
    if (c.persistent) expected.push_back("World saved");
    expected.push_back("Server stopped");
    EXPECT_EQ(tail, expected) << "no leave: connections are not closed on the way out";
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();

    if (!c.persistent) {
        EXPECT_FALSE(server.dir()->exists("world.json"));
        return;
    }
    auto file = server.dir()->read("world.json");
    ASSERT_TRUE(file) << "saved even when nothing changed";
    // The edit at x -1, y 1, z -1 lies in chunk "-1,-1" at local x and z 15, so its index is 1 *
    // 256 + 15 * 16 + 15 = 511, stored with id 7.
    std::string edits = c.player_with_edit ? R"({"end":{"-1,-1":[[511,7]]}})" : "{}";
    EXPECT_EQ(mask_number(*file, "time"),
              R"({"drops":[],"edits":)" + edits +
                  R"(,"format":"tessaly-world","seed":42,"states":{},"time":#,"version":1})");
    EXPECT_FALSE(server.dir()->exists("world.tmp")) << "the temporary file was renamed";
}

// The labels become part of the test names, so they must be unique and hold just letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Signals, Stop,
                         ::testing::Values(StopCase{"InterruptUnchanged", SIGINT, true, false},
                                           StopCase{"TerminateUnchanged", SIGTERM, true, false},
                                           StopCase{"InterruptWithAPlayerIn", SIGINT, true, true},
                                           StopCase{"TerminateWithAPlayerIn", SIGTERM, true, true},
                                           StopCase{"InterruptRamOnly", SIGINT, false, true},
                                           StopCase{"TerminateRamOnly", SIGTERM, false, false},
                                           StopCase{"QuitWithAPlayerIn", SIGQUIT, true, true},
                                           StopCase{"QuitRamOnly", SIGQUIT, false, false},
                                           StopCase{"HangUpWithAPlayerIn", SIGHUP, true, true},
                                           StopCase{"HangUpRamOnly", SIGHUP, false, true}),
                         [](const auto& info) { return info.param.label; });

TEST(HangUp, IgnoredByNohupTheServerServesOn) {
    // nohup sets the hang-up to ignored and then runs the server, which must keep that setting
    // instead of installing its own handler.
    ServerProcess server({.config = R"({"seed":42,"world":"world.json"})", .launcher = {"nohup"}});
    ASSERT_TRUE(server.wait_banner()) << server.transcript();
    server.send_signal(SIGHUP);
    // Passes by running out the half second: an empty result means that the process has not ended.
    // The join that follows shows that it still serves too.
    EXPECT_FALSE(server.wait_exit(500ms)) << server.transcript();
    WsClient ann(server.port());
    EXPECT_EQ(type_of(ann.join("Ann")), "welcome");
    // Ignoring the hang-up must not affect the other stop signals, so this one still ends the
    // server with status 0.
    server.send_signal(SIGTERM);
    auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// SIGUSR1 saves as the save command does and says so; SIGUSR2 is only
// logged; the server serves on after either, however often they come.
TEST(UserSignals, NeverEndTheServerAndTheFirstSavesTheWorld) {
    ServerProcess server({.config = R"({"seed":42,"world":"world.json"})"});
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ann.send(R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})");
    ASSERT_TRUE(ann.sync());
    for (int round = 0; round < 2; ++round) {
        // Searching starts at the lines present before this round's signals. Without this offset
        // the second round would be satisfied by the first round's output.
        const auto from = server.lines(Stream::out).size();
        server.send_signal(SIGUSR2);
        ASSERT_TRUE(server.wait_for_line(Stream::out, "SIGUSR2 ignored (SIGUSR1 saves the world)",
                                         backstop, from))
            << server.transcript();
        server.send_signal(SIGUSR1);
        const auto asked =
            server.wait_for_line(Stream::out, "SIGUSR1: saving the world", backstop, from);
        ASSERT_TRUE(asked) << server.transcript();
        // Searched from the request line on, so the save must come after it. The second round has
        // no new edit and still expects a save, so a requested save does not depend on changes,
        // unlike the one after the last leave.
        EXPECT_TRUE(server.wait_for_line(Stream::out, "World saved: world.json", backstop, *asked))
            << server.transcript();
    }
    EXPECT_NE(server.dir()
                  ->read("world.json")
                  .value_or("")
                  .find(R"("edits":{"end":{"-1,-1":[[511,7]]}})"),
              std::string::npos);
    EXPECT_TRUE(ann.sync()) << "still serving";
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();

    ServerProcess ram_only({.config = R"({"seed":42,"world":""})"});
    // The default action of SIGUSR1 ends a process, so it must be handled even when there is no
    // world to save.
    ram_only.send_signal(SIGUSR1);
    EXPECT_TRUE(ram_only.wait_for_line(
        Stream::out, "SIGUSR1: world persistence is off (\"world\": \"\"): nothing to save", 5s));
    EXPECT_FALSE(ram_only.wait_exit(200ms));
}

// The ways to ask for a stop: three signals, and the "stop" command typed on standard input.
enum class StopBy { interrupt, terminate, hang_up, console };

// The last member has a default, so the cases that do have an emergency folder can leave it out.
struct UnsavedCase {
    std::string label;
    StopBy by;
    bool emergency_folder = true;  // TMPDIR names a folder that exists
};

void PrintTo(const UnsavedCase& c, std::ostream* os) {
    *os << c.label;
}

class FinalSaveFails : public ::testing::TestWithParam<UnsavedCase> {};

// The world's folder gives way to a file while the server runs, so the final
// save cannot create its temporary file there.
TEST_P(FinalSaveFails, TheWorldGoesToAnEmergencyFileAndTheStatusIsOne) {
    const auto& c = GetParam();
    if (c.by == StopBy::hang_up && hang_up_ignored_here()) GTEST_SKIP() << "SIGHUP is ignored here";
    // Created ahead of the server and shared with it, because the path is needed for TMPDIR before
    // the start and for changing the folder while the server runs.
    auto dir = std::make_shared<TempDir>();
    const auto temp = dir->path() / "tmp";
    if (c.emergency_folder) std::filesystem::create_directory(temp);
    // TMPDIR is set in both variants. When the folder was not created it points nowhere, so the
    // emergency save fails as well. Standard input is a pipe just for the case that types a
    // command.
    ServerProcess server({.config = R"({"seed":42,"world":"data/world.json"})",
                          .pipe_stdin = c.by == StopBy::console,
                          .env = {{"TMPDIR", temp.string()}}},
                         dir);
    auto banner_end = server.wait_banner();
    ASSERT_TRUE(banner_end) << server.transcript();
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ann.send(R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})");
    // The edit must be in memory before the folder is replaced. Ann then stays connected, so no
    // last leave tries to save ahead of the stop.
    ASSERT_TRUE(ann.sync());
    std::filesystem::remove_all(dir->path() / "data");
    // The folder has to be gone first, since a file cannot take the name of an existing directory.
    dir->write("data", "no longer a folder");

    switch (c.by) {
        case StopBy::interrupt:
            server.send_signal(SIGINT);
            break;
        case StopBy::terminate:
            server.send_signal(SIGTERM);
            break;
        case StopBy::hang_up:
            server.send_signal(SIGHUP);
            break;
        case StopBy::console:
            ASSERT_TRUE(server.write_stdin("stop\n"));
            break;
    }
    auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status) << server.transcript();
    EXPECT_TRUE(status->exited);
    // The stop is still orderly, but status 1 reports that the world did not reach its own file.
    // This holds even when the emergency copy succeeded.
    EXPECT_EQ(status->code, 1) << server.transcript();

    auto out = server.lines(Stream::out);
    const std::vector<std::string> tail(out.begin() + static_cast<std::ptrdiff_t>(*banner_end),
                                        out.end());
    // "Server stopped" is still printed, and there is no "World saved" line to claim a save that
    // failed.
    EXPECT_EQ(tail, (std::vector<std::string>{"[+] Player Ann (0) connected", "Server stopped"}));
    auto err = server.lines(Stream::err);
    // Two lines are expected: the failed save with its reason in brackets, then what finally
    // became of the world.
    ASSERT_EQ(err.size(), 2u) << server.transcript();
    EXPECT_TRUE(err[0].starts_with("WARNING: World could not be saved (")) << err[0];
    const std::string head = "WARNING: The world could not be saved to data/world.json";
    ASSERT_TRUE(err[1].starts_with(head)) << err[1];
    if (!c.emergency_folder) {
        EXPECT_TRUE(err[1].starts_with(head + ", and not to an emergency file either (")) << err[1];
        EXPECT_TRUE(err[1].ends_with("): the changes since the last save are lost")) << err[1];
        return;
    }
    const std::string into = head + " and was written to ";
    ASSERT_TRUE(err[1].starts_with(into) && err[1].ends_with(" instead")) << err[1];
    // The path is what remains between the fixed beginning and the fixed ending, both asserted
    // just above, so the positions used here match the text.
    const std::filesystem::path emergency =
        err[1].substr(into.size(), err[1].size() - into.size() - std::string(" instead").size());
    EXPECT_EQ(emergency.parent_path(), temp);
    EXPECT_TRUE(emergency.filename().string().starts_with("tessaly-emergency-")) << emergency;
    // Compared for equality, so a permission bit for the group or for others fails the test as
    // surely as a missing one for the owner.
    EXPECT_EQ(std::filesystem::status(emergency).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto kept = dir->read("tmp/" + emergency.filename().string());
    ASSERT_TRUE(kept);
    // The emergency file has the same format and content as a normal save, with the edit again at
    // index 511.
    EXPECT_EQ(mask_number(*kept, "time"),
              R"({"drops":[],"edits":{"end":{"-1,-1":[[511,7]]}},"format":"tessaly-world",)"
              R"("seed":42,"states":{},"time":#,"version":1})");
}

// The first four cases differ just in how the stop is requested and expect the same outcome. The
// fifth takes away the temporary folder, so both places to save fail.
INSTANTIATE_TEST_SUITE_P(Stops, FinalSaveFails,
                         ::testing::Values(UnsavedCase{"Interrupt", StopBy::interrupt},
                                           UnsavedCase{"Terminate", StopBy::terminate},
                                           UnsavedCase{"HangUp", StopBy::hang_up},
                                           UnsavedCase{"ConsoleStop", StopBy::console},
                                           UnsavedCase{"NoTemporaryFolderEither", StopBy::interrupt,
                                                       false}),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace tessaly::e2e
