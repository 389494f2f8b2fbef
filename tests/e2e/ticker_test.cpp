// The ticker's real cadence as a connected player sees it. The bounds are a
// loose sanity check of the 100 ms period, not a measure of speed.
#include <gtest/gtest.h>

#include <cmath>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Ticker, SnapsEveryTenthOfASecondAndTheTimeOfDay) {
    ServerProcess server({.config = R"({"seed":42,"world":""})"});
    WsClient ann(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");

    std::vector<Clock::time_point> arrivals;
    while (arrivals.size() < 20) {
        auto snap = ann.next_of("snap", backstop);
        ASSERT_TRUE(snap) << "snaps stopped after " << arrivals.size();
        if (arrivals.empty()) {
            EXPECT_EQ(*snap, R"({"t":"snap","p":[[0,"over",0.0,0.0,0.0,0.0,0.0]]})");
        }
        arrivals.push_back(Clock::now());
    }
    auto span = std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front());
    double mean = span.count() / static_cast<double>(arrivals.size() - 1);
    EXPECT_GT(mean, 50.0);
    EXPECT_LT(mean, 200.0);

    ann.send(R"({"t":"pos","d":"nether","x":1.5,"y":2,"z":-3,"yw":0.5,"pt":-0.25})");
    ASSERT_TRUE(ann.sync());
    EXPECT_EQ(ann.next_of("snap"), R"({"t":"snap","p":[[0,"nether",1.5,2.0,-3.0,0.5,-0.25]]})");

    // Tick 100 comes ten seconds after start; the day then stands 100 steps on.
    auto time = ann.next_of("time");
    ASSERT_TRUE(time) << "no time message";
    auto v = number_at(*time, "v");
    ASSERT_TRUE(v) << *time;
    EXPECT_EQ(mask_number(*time, "v"), R"({"t":"time","v":#})");
    EXPECT_NEAR(*v, 0.05 + 100.0 / 4800.0, 1e-9);
}

}  // namespace
}  // namespace tessaly::e2e
