// The connections without a join: past an address's cap its oldest is
// ended, past the server's cap the oldest of the address holding the most,
// past the deadline every one noted that long ago, and one whose join came
// or that closed never again.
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
    for (int i = 0; i < 3; ++i) tickets.push_back(unjoined.add(c[i], "10.0.0.1", t0));
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 0, 0, 0, 0}))
        << "up to the cap nobody is ended";

    // The oldest of the three is admitted: the next newcomer fits.
    unjoined.remove(tickets[0]);
    tickets.push_back(unjoined.add(c[3], "10.0.0.1", t0));
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 0, 0, 0, 0}));

    tickets.push_back(unjoined.add(c[4], "10.0.0.1", t0));
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 1, 0, 0, 0}))
        << "the oldest still waiting goes";
    EXPECT_EQ(unjoined.size(), 3u);

    // The ended one's own close later removes nothing of the others.
    unjoined.remove(tickets[1]);
    EXPECT_EQ(unjoined.size(), 3u);
}

TEST(UnjoinedConnections, OneAddressCannotTakeThePoolFromTheOthers) {
    // A server cap of 5, 3 from one address.
    UnjoinedConnections unjoined(5, 60s, 3);
    const auto t0 = Clock::now();
    std::vector<std::shared_ptr<RecordingOutbox>> c;
    for (int i = 0; i < 9; ++i) c.push_back(make_recording_outbox());
    unjoined.add(c[0], "198.51.100.7", t0);  // a friend, first and so the oldest
    for (int i = 1; i <= 4; ++i) unjoined.add(c[i], "203.0.113.9", t0);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}))
        << "past its address's cap, that address's oldest goes";

    // The server's cap: the address holding the most gives its oldest, the
    // friend stays however old.
    unjoined.add(c[5], "192.0.2.1", t0);
    unjoined.add(c[6], "192.0.2.2", t0);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(unjoined.size(), 5u);

    unjoined.add(c[7], "192.0.2.3", t0);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 1, 1, 1, 0, 0, 0, 0, 0}));
    // Every address holding one: the oldest of all goes.
    unjoined.add(c[8], "192.0.2.4", t0);
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
}

TEST(UnjoinedConnections, AnIpv6AddressCountsByItsSlash64) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(address_key(address), key) << address;

    UnjoinedConnections unjoined(10, 60s, 2);
    std::vector<std::shared_ptr<RecordingOutbox>> c;
    for (int i = 0; i < 3; ++i) c.push_back(make_recording_outbox());
    unjoined.add(c[0], "2001:db8:1:2::a");
    unjoined.add(c[1], "2001:db8:1:2::b");
    unjoined.add(c[2], "2001:db8:1:3::a");
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{0, 0, 0}));
    unjoined.add(make_recording_outbox(), "2001:db8:1:2:ffff::1");
    EXPECT_EQ(ends(c), (std::vector<std::size_t>{1, 0, 0}));
}

TEST(UnjoinedConnections, ThoseNotedLongerThanTheDeadlineAgoAreEnded) {
    UnjoinedConnections unjoined(10, 60s);
    const auto t0 = Clock::now();
    std::vector<std::shared_ptr<RecordingOutbox>> c;
    for (int i = 0; i < 4; ++i) c.push_back(make_recording_outbox());
    unjoined.add(c[0], "10.0.0.1", t0);
    const auto admitted = unjoined.add(c[1], "10.0.0.2", t0 + 1s);
    unjoined.add(c[2], "10.0.0.1", t0 + 2s);
    unjoined.add(c[3], "10.0.0.3", t0 + 30s);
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
    unjoined.add(make_recording_outbox(), "10.0.0.1");  // released at once, its session gone
    unjoined.add(kept, "10.0.0.1");
    EXPECT_EQ(kept->disconnects(), 0u);
    EXPECT_EQ(unjoined.size(), 1u);
}

}  // namespace
}  // namespace tessaly
