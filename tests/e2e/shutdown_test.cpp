// Stopping the real binary by signal: what it saves and prints, and its status.
#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tessaly::e2e {
namespace {

struct StopCase {
    std::string label;
    int signal;
    bool persistent;
    bool player_with_edit;  // a player is still in, with an unsaved edit
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, SavesThenStopsWithStatusZero) {
    const auto& c = GetParam();
    ServerProcess server(
        {.config = c.persistent ? R"({"seed":42,"world":"world.json"})" : R"({"seed":42,"world":""})"});
    std::unique_ptr<WsClient> ann;
    if (c.player_with_edit) {
        ann = std::make_unique<WsClient>(server.port());
        ASSERT_EQ(type_of(ann->join("Ann")), "welcome");
        ann->send(R"({"t":"set","d":"end","x":-1,"y":1,"z":-1,"id":7})");
        ASSERT_TRUE(ann->sync());
    }
    auto banner_end = server.wait_banner();
    ASSERT_TRUE(banner_end) << server.transcript();
    server.send_signal(c.signal);
    auto status = server.wait_exit(5s);
    ASSERT_TRUE(status) << "still running after the signal\n" << server.transcript();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);

    auto out = server.lines(Stream::out);
    std::vector<std::string> tail(out.begin() + static_cast<std::ptrdiff_t>(*banner_end), out.end());
    using Texts = std::vector<std::string>;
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
    std::string edits = c.player_with_edit ? R"({"end":{"-1,-1":[[511,7]]}})" : "{}";
    EXPECT_EQ(mask_number(*file, "time"), R"({"drops":[],"edits":)" + edits +
                                              R"(,"format":"tessaly-world","seed":42,"states":{},"time":#,"version":1})");
    EXPECT_FALSE(server.dir()->exists("world.tmp")) << "the temporary file was renamed";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Stop,
    ::testing::Values(StopCase{"InterruptUnchanged", SIGINT, true, false},
                      StopCase{"TerminateUnchanged", SIGTERM, true, false},
                      StopCase{"InterruptWithAPlayerIn", SIGINT, true, true},
                      StopCase{"TerminateWithAPlayerIn", SIGTERM, true, true},
                      StopCase{"InterruptRamOnly", SIGINT, false, true},
                      StopCase{"TerminateRamOnly", SIGTERM, false, false}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace tessaly::e2e
