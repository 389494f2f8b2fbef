// What a stranger can cost the server: a ping flood before any join is cut
// and its memory given back, connections that never join are capped, and in
// open mode what one connection may store and relay is limited.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "connection/unjoined_connections.hpp"
#include "game/message_limits.hpp"
#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/sanitizers.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// No whitelist is set, so the tests below may join under any name and without a password.
const std::string open_config = R"({"seed":42,"world":""})";

TEST(ReliabilityStrangers, APingFloodBeforeJoinIsCutAndItsMemoryGivenBack) {
    ServerProcess server{{.config = open_config}};
    const pid_t pid = server.child().pid();
    FrameSocket flooder(server.port());
    ASSERT_TRUE(flooder.upgrade());
    const auto rss_start = resident_kib(pid).value_or(0);

    // Never joins, never reads: each ping's pong waits on the server.
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += client_frame(opcode::ping, std::string(125, 'p'));
    constexpr std::uint64_t rss_bound_kib = 200 * 1024;
    std::uint64_t rss_peak = rss_start;
    std::uint64_t sent = 0;
    bool refused = false;
    while (sent < (1ull << 30) && !(memory_figures_meaningful && rss_peak > rss_bound_kib)) {
        if (!flooder.send(batch, 5s)) {
            refused = true;  // the server has ended the connection
            break;
        }
        sent += batch.size();
        rss_peak = std::max(rss_peak, resident_kib(pid).value_or(0));
    }
    EXPECT_TRUE(refused) << "still taking pings after " << (sent >> 20) << " MiB";
    EXPECT_TRUE(flooder.wait_closed(backstop)) << "the connection was not ended";
    flooder.close();

    // Near the start again once the flooder is gone (the bound below is generous).
    std::uint64_t rss_after = 0;
    wait_until(
        [&] {
            rss_after = resident_kib(pid).value_or(0);
            return rss_after < rss_start + 4 * 1024;
        },
        3s, 100ms);
    std::printf(
        "ping flood before join: cut after %.1f MiB of pings; server RSS %llu KiB at "
        "start, %llu KiB at peak, %llu KiB after\n",
        static_cast<double>(sent) / (1 << 20), static_cast<unsigned long long>(rss_start),
        static_cast<unsigned long long>(rss_peak), static_cast<unsigned long long>(rss_after));
    if (memory_figures_meaningful) {
        EXPECT_LT(rss_peak, rss_bound_kib) << "resident memory in KiB";
        EXPECT_LT(rss_after, rss_start + 32 * 1024) << "resident memory in KiB, after";
    }
    WsClient player(server.port());
    EXPECT_EQ(type_of(player.join("Player")), "welcome");
}

// The test process holds one descriptor per connection.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    // The soft limit can be raised without privilege only as far as the hard one, hence the min; a
    // limit already high enough is left alone.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// From 127.0.0.100 on, `per` connections each.
std::string source_of(std::size_t i, std::size_t per) {
    return "127.0.0." + std::to_string(100 + i / per);
}

TEST(ReliabilityStrangers, ConnectionsThatNeverJoinAreCappedTheMostCrowdedAddressFirst) {
    allow_descriptors(2 * max_unjoined_connections + 64);
    ServerProcess server{{.config = open_config}};
    // Every address at its own cap fills the server's; one more from a new address.
    const std::size_t per = max_unjoined_per_address;
    std::vector<std::unique_ptr<FrameSocket>> waiting;
    for (std::size_t i = 0; i <= max_unjoined_connections; ++i) {
        waiting.push_back(std::make_unique<FrameSocket>(
            server.port(),
            SocketOptions{.source =
                              source_of(std::min(i, max_unjoined_connections / per * per), per)}));
        ASSERT_TRUE(waiting.back()->upgrade()) << "connection " << i;
    }
    EXPECT_TRUE(waiting.front()->wait_closed(backstop))
        << "the oldest of the fullest addresses goes";
    for (std::size_t i : {std::size_t{1}, waiting.size() - 1}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waiting[i]->send(client_frame(opcode::text, R"({"t":"ping","ts":1})")));
        EXPECT_EQ(waiting[i]->next_of("pong", backstop), R"({"t":"pong","ts":1.0})");
    }
    // A connection that joins is off the count: one more newcomer fits, the
    // next closes the oldest of an address that holds the most, now the second's.
    ASSERT_EQ(type_of(waiting.back()->join("Joiner")), "welcome");
    FrameSocket fits(server.port(), {.source = "127.0.0.200"});
    ASSERT_TRUE(fits.upgrade());
    ASSERT_TRUE(waiting[1]->send(client_frame(opcode::text, R"({"t":"ping","ts":2})")));
    EXPECT_EQ(waiting[1]->next_of("pong", backstop), R"({"t":"pong","ts":2.0})");
    FrameSocket past(server.port(), {.source = "127.0.0.201"});
    ASSERT_TRUE(past.upgrade());
    EXPECT_TRUE(waiting[per]->wait_closed(backstop));
    for (std::size_t i : {std::size_t{1}, waiting.size() - 1}) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waiting[i]->send(client_frame(opcode::text, R"({"t":"ping","ts":3})")));
        EXPECT_EQ(waiting[i]->next_of("pong", backstop), R"({"t":"pong","ts":3.0})");
    }
}

std::size_t count_of(const std::vector<std::string>& texts, std::string_view type) {
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const auto& t) { return type_of(t) == type; }));
}

TEST(ReliabilityStrangers, ABurstBeyondTheRateIsCutNormalPlayGoesOn) {
    ServerProcess server{{.config = open_config}};
    WsClient ann(server.port());
    WsClient ben(server.port());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    ASSERT_EQ(type_of(ben.join("Ben")), "welcome");
    ASSERT_TRUE(ann.sync());

    constexpr int burst = 500;
    for (int i = 0; i < burst; ++i) ann.send(R"({"t":"chat","msg":"spam"})");
    auto seen = ann.sync(backstop);
    ASSERT_TRUE(seen);
    const std::size_t relayed = count_of(*seen, "chat");
    EXPECT_GE(relayed, static_cast<std::size_t>(chat_rate.burst)) << "the burst allowance passes";
    EXPECT_LT(relayed, static_cast<std::size_t>(burst)) << "the excess is dropped";
    std::printf("chat burst of %d: %zu relayed\n", burst, relayed);

    // Another player's chat is not held back, and after a pause Ann's passes again.
    ASSERT_TRUE(ben.sync(backstop));
    ben.send(R"({"t":"chat","msg":"hello"})");
    EXPECT_EQ(ann.next_of("chat", backstop), R"({"t":"chat","pid":1,"name":"Ben","msg":"hello"})");
    ASSERT_TRUE(ben.sync());
    std::this_thread::sleep_for(1s);
    ann.send(R"({"t":"chat","msg":"later"})");
    EXPECT_EQ(ben.next_of("chat", backstop), R"({"t":"chat","pid":0,"name":"Ann","msg":"later"})");
}

constexpr std::string_view state_head = R"({"t":"state","data":")";
constexpr std::string_view state_tail = "\"}";

// A "state" message of exactly `size` bytes, its data a string of `fill`.
std::string state_of_size(std::size_t size, char fill) {
    return std::string(state_head) +
           std::string(size - state_head.size() - state_tail.size(), fill) +
           std::string(state_tail);
}

TEST(ReliabilityStrangers, AStateAboveItsLimitIsDroppedOneAtTheLimitKept) {
    ServerProcess server{{.config = open_config}};
    {
        WsClient ann(server.port());
        ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
        ann.send(state_of_size(max_state_text, 'a'));
        ann.send(state_of_size(max_state_text + 1, 'b'));
        ASSERT_TRUE(ann.sync());
    }
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[-] Player Ann (0) disconnected", backstop));
    WsClient again(server.port());
    auto welcome = parse(again.join("Ann").value_or(""));
    ASSERT_TRUE(welcome);
    const auto& state = welcome->at("state");
    ASSERT_TRUE(state.is_string());
    EXPECT_EQ(std::string(state.as_string()),
              std::string(max_state_text - state_head.size() - state_tail.size(), 'a'))
        << "the state at the limit is kept, the larger one after it dropped";
}

}  // namespace
}  // namespace tessaly::e2e
