// A joined client that stops reading (a frozen browser tab whose timer still
// sends its pings) while two others play: its unsent queue passes the bound,
// the server ends it as a failed connection with the whole leave, the others
// play on, and the server's memory stays bounded meanwhile. (Chat, the
// heaviest text the others could send it, is limited per connection to far
// less than would fill the queue in a test's time.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/sanitizers.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Waits for `count` snapshots on the client, each in time.
bool snaps_arrive(WsClient& c, int count) {
    for (int i = 0; i < count; ++i)
        if (!c.next_of("snap", backstop)) return false;
    return true;
}

TEST(ReliabilitySlowReader, AClientThatStopsReadingIsDroppedAndTheOthersPlayOn) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    const pid_t pid = server.child().pid();
    WsClient ann(server.port());
    WsClient ben(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_EQ(type_of(ben.join("Ben")), "welcome");

    // A tiny receive window, and nothing read after the welcome.
    FrameSocket frozen(server.port(), {.receive_buffer = 4096});
    ASSERT_TRUE(frozen.upgrade());
    ASSERT_EQ(type_of(frozen.join("Frozen")), "welcome");
    ASSERT_TRUE(ann.sync());
    ASSERT_TRUE(ben.sync());
    const auto rss_start = resident_kib(pid).value_or(0);

    const std::string pleave = R"({"t":"pleave","pid":2})";
    // Its "pong" is as long as the number it echoes makes it.
    std::string pings;
    for (int i = 0; i < 1000; ++i)
        pings += client_frame(opcode::text, R"({"t":"ping","ts":-1.2345678901234567e-300})");
    std::uint64_t rss_peak = rss_start;
    bool ann_saw = false, ben_saw = false;
    int sent = 0;
    const auto start = Clock::now();
    // Bounded: the queue bound is reached long before this many pings.
    for (int batch = 0; batch < 1000 && !(ann_saw && ben_saw); ++batch) {
        // Once the server has ended it the socket takes no more; the leave tells.
        if (frozen.send(pings, 1s)) sent += 1000;
        auto a = ann.sync(backstop);
        auto b = ben.sync(backstop);
        ASSERT_TRUE(a && b) << "the players who read were held up";
        ann_saw = ann_saw || has(*a, pleave);
        ben_saw = ben_saw || has(*b, pleave);
        rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(ann_saw && ben_saw) << "no pleave after " << sent << " pings";
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[-] Player Frozen (2) disconnected", backstop));

    EXPECT_TRUE(snaps_arrive(ann, 5) && snaps_arrive(ben, 5)) << "the others' snaps stopped";
    ann.send(R"({"t":"chat","msg":"still here"})");
    EXPECT_EQ(ben.next_of("chat"), R"({"t":"chat","pid":0,"name":"Ann","msg":"still here"})");
    const auto rss_end = resident_kib(pid).value_or(0);

    std::printf(
        "non-reading client: dropped after %d pings (%.1f s); server RSS %llu KiB at "
        "start, %llu KiB at peak, %llu KiB after\n",
        sent, seconds, static_cast<unsigned long long>(rss_start),
        static_cast<unsigned long long>(rss_peak), static_cast<unsigned long long>(rss_end));
    if (memory_figures_meaningful) {
        EXPECT_LT(rss_peak, 200u * 1024) << "resident memory in KiB";
    }
}

}  // namespace
}  // namespace tessaly::e2e
