// Out of file descriptors: with a low limit the server accepts until it can
// no more, then its accept loop backs off instead of spinning or ending, and
// once connections close it serves new clients again.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

constexpr int descriptor_limit = 64;

// A status request on a new connection; true when its reply comes in time.
bool served(FrameSocket& s, Millis timeout) {
    return s.send("GET / HTTP/1.1\r\nHost: tessaly\r\n\r\n") &&
           s.read_until("\r\n\r\n", timeout).has_value();
}

TEST(ReliabilityDescriptors, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers) {
    TempDir dir;
    dir.write("server-config.json", R"({"seed":42,"world":""})");
    ChildProcess server(ChildSpec{
        .argv = {"sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + " && exec \"$0\"",
                 TESSALY_SERVER_BINARY},
        .cwd = dir.path(),
        .env = {{"PORT", "0"}, {"CONFIG_PATH", "server-config.json"}}});
    const auto listening = wait_listening_port(server.pid(), backstop);
    ASSERT_TRUE(listening) << "the server did not start";
    const std::uint16_t port = *listening;

    // Kept-alive sessions hold their descriptors; the kernel goes on queueing
    // connections the server can no longer accept.
    std::vector<std::unique_ptr<FrameSocket>> held;
    int accepted = 0;
    while (held.size() < 2 * descriptor_limit) {
        held.push_back(std::make_unique<FrameSocket>(port));
        if (!served(*held.back(), 1s)) break;
        ++accepted;
    }
    ASSERT_LT(accepted, descriptor_limit) << "accepts never failed";
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<FrameSocket>(port));

    const auto cpu_before = cpu_seconds(server.pid());
    std::this_thread::sleep_for(2s);
    const auto cpu_after = cpu_seconds(server.pid());
    ASSERT_TRUE(cpu_before && cpu_after);
    const double spent = *cpu_after - *cpu_before;
    std::printf("out of descriptors after %d accepted connections; CPU time over 2 s: %.3f s\n",
                accepted, spent);
    EXPECT_LT(spent, 0.5) << "the accept loop spins";
    EXPECT_FALSE(server.has_exited());

    held.clear();
    std::optional<std::string> welcome;
    wait_until(
        [&] {
            try {
                WsClient c(port);
                welcome = c.join("After");
            } catch (const std::runtime_error&) {
            }
            return type_of(welcome) == "welcome";
        },
        10s, 100ms);
    EXPECT_EQ(type_of(welcome), "welcome") << "no new client served once descriptors were free";
    FrameSocket status(port);
    EXPECT_TRUE(served(status, 3s));
}

}  // namespace
}  // namespace tessaly::e2e
