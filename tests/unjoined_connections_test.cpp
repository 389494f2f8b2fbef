// The connections not yet admitted: past the cap the oldest is ended, past
// the deadline every one noted that long ago, and an admitted or closed one
// never again.
#include "connection/unjoined_connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "recording_outbox.hpp"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using testkit::make_recording_outbox;
using testkit::RecordingOutbox;
using Clock = UnjoinedConnections::Clock;

// How often each connection was ended.
std::vector<std::size_t> ends(const std::vector<std::shared_ptr<RecordingOutbox>>& connections) {
    std::vector<std::size_t> out;
    for (const auto& c : connections) out.push_back(c->disconnects());
    return out;
}

TEST(UnjoinedConnections, PastTheCapTheOldestIsEnded) {
    UnjoinedConnections unjoined(3, 60s);
    const auto t0 = Clock::now();
    std::vector<std::shared_ptr<RecordingOutbox>> c;
    std::vector<UnjoinedConnections::Ticket> tickets;
    for (int i = 0; i < 5; ++i) c.push_back(make_recording_outbox());
    for (int i = 0; i < 3; ++i) tickets.push_back(unjoined.add(c[i], t0));
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 0, 0, 0, 0})) << "up to the cap nobody is ended";

    // The oldest of the three is admitted: the next newcomer fits.
    unjoined.remove(tickets[0]);
    tickets.push_back(unjoined.add(c[3], t0));
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 0, 0, 0, 0}));

    tickets.push_back(unjoined.add(c[4], t0));
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 1, 0, 0, 0})) << "the oldest still waiting goes";
    EXPECT_EQ(unjoined.size(), 3u);

    // The ended one's own close later removes nothing of the others.
    unjoined.remove(tickets[1]);
    EXPECT_EQ(unjoined.size(), 3u);
}

TEST(UnjoinedConnections, ThoseNotedLongerThanTheDeadlineAgoAreEnded) {
    UnjoinedConnections unjoined(10, 60s);
    const auto t0 = Clock::now();
    std::vector<std::shared_ptr<RecordingOutbox>> c;
    for (int i = 0; i < 4; ++i) c.push_back(make_recording_outbox());
    unjoined.add(c[0], t0);
    const auto admitted = unjoined.add(c[1], t0 + 1s);
    unjoined.add(c[2], t0 + 2s);
    unjoined.add(c[3], t0 + 30s);
    unjoined.remove(admitted);

    unjoined.close_expired(t0 + 59s);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 0, 0, 0})) << "pings answered meanwhile";
    unjoined.close_expired(t0 + 62s);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{1, 0, 1, 0})) << "the admitted one stays";
    unjoined.close_expired(t0 + 200s);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{1, 0, 1, 1})) << "each is ended once";
    EXPECT_EQ(unjoined.size(), 0u);
}

TEST(UnjoinedConnections, AConnectionAlreadyGoneIsSkipped) {
    UnjoinedConnections unjoined(1, 60s);
    auto kept = make_recording_outbox();
    unjoined.add(make_recording_outbox());  // released at once, its session gone
    unjoined.add(kept);
    EXPECT_EQ(kept->disconnects(), 0u);
    EXPECT_EQ(unjoined.size(), 1u);
}

}  // namespace
}  // namespace tessaly
