// The HTTP phase is bounded in time, the WebSocket phase is not: a request
// left half-sent, a connection that never speaks and an idle keep-alive are
// closed by the server, while upgraded connections that stay silent (joined
// or not) outlive that bound and are still served.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct HttpPhaseCase {
    std::string label;
    std::string sent;  // what the client sends before falling silent
    bool reply_first;  // a whole request: its reply comes before the wait
};

TEST(ReliabilityTimeouts, TheHttpPhaseIsBoundedAndIdleWebSocketsAreNot) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    const std::vector<HttpPhaseCase> cases = {
        {"half a request", "GET / HTTP/1.1\r\nHost: tessaly\r\nAccept: */", false},
        {"nothing at all", "", false},
        {"an idle keep-alive after a reply", "GET / HTTP/1.1\r\nHost: tessaly\r\n\r\n", true},
    };
    std::vector<std::unique_ptr<FrameSocket>> sockets;
    for (const auto& c : cases) {
        sockets.push_back(std::make_unique<FrameSocket>(server.port()));
        if (!c.sent.empty()) {
            ASSERT_TRUE(sockets.back()->send(c.sent));
        }
        if (c.reply_first) {
            ASSERT_TRUE(sockets.back()->read_until("\r\n\r\n")) << c.label;
        }
    }
    WsClient joined(server.port());
    ASSERT_EQ(type_of(joined.join("Idle")), "welcome");
    FrameSocket upgraded(server.port());
    ASSERT_TRUE(upgraded.upgrade());
    const auto start = Clock::now();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // Generous bounds around the server's 30 s: never at once, never for ever.
        EXPECT_TRUE(sockets[i]->wait_closed(60s)) << "still open after a minute";
        const double after = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GT(after, 10.0) << "closed too early";
        std::printf("%s: closed by the server after %.1f s\n", cases[i].label.c_str(), after);
    }

    // Both upgraded connections have been silent for longer than the HTTP bound.
    EXPECT_FALSE(joined.closed());
    for (int i = 0; i < 2000 && joined.next(0ms); ++i) {
    }
    EXPECT_TRUE(joined.next_of("snap", backstop)) << "the idle player no longer gets snaps";
    ASSERT_TRUE(upgraded.send(client_frame(opcode::text, R"({"t":"ping","ts":3})")));
    EXPECT_EQ(upgraded.next_of("pong"), R"({"t":"pong","ts":3.0})");
}

}  // namespace
}  // namespace tessaly::e2e
