// What answers a command line without starting a server: the run script's
// help, and the place where ctl looks for the service's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "main/control_client.hpp"
#include "support/server_process.hpp"

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;

TEST(RunScript, HelpAnswersWithoutBuildingStartingOrWriting) {
    TempDir dir;
    const fs::path script = fs::path(TESSALY_SOURCE_DIR) / "scripts" / "run.sh";
    for (const char* asked : {"--help", "-h"}) {
        SCOPED_TRACE(asked);
        ChildProcess child(
            {.argv = {"bash", script.string(), asked}, .cwd = dir.path(), .env = {{"PORT", "0"}}});
        const auto status = child.wait_exit(30s);
        ASSERT_TRUE(status) << "still running: a server was started";
        EXPECT_TRUE(status->exited && status->code == 0) << status->code;
        const auto out = child.lines(Stream::out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), "Usage: scripts/run.sh [SERVER ARGUMENTS...]");
        EXPECT_TRUE(fs::is_empty(dir.path())) << "no file written";
    }
}

// The service's unit makes its socket where the control client looks for it.
TEST(ServiceSocket, IsWhereTheUnitMakesIt) {
    std::ifstream file(fs::path(TESSALY_SOURCE_DIR) / "dist" / "systemd" /
                       "tessaly-server.service.in");
    ASSERT_TRUE(file);
    std::stringstream unit;
    unit << file.rdbuf();
    std::smatch runtime, control;
    const std::string text = unit.str();
    ASSERT_TRUE(std::regex_search(text, runtime, std::regex("\nRuntimeDirectory=(\\S+)\n")));
    ASSERT_TRUE(
        std::regex_search(text, control, std::regex("\nEnvironment=TESSALY_CONTROL=%t/(\\S+)\n")));
    EXPECT_EQ(control[1].str(), runtime[1].str() + "/tessaly.sock");
    // %t is /run for a system service.
    EXPECT_EQ("/run/" + control[1].str(), service_control_socket);
}

}  // namespace
}  // namespace tessaly::e2e
