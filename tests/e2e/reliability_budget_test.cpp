// What strangers can make the server hold, all together: request bodies are
// never kept, a connection without a join may send a join's worth, messages
// begun share one budget that cuts the largest first, the memory of a flood
// goes back once it ends, and a flood of upgrades from a few addresses does
// not end a friend's connection before its join.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connection/unjoined_connections.hpp"
#include "connection/websocket_frame.hpp"
#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizers.hpp"
#include "support/server_process.hpp"

namespace tessaly::e2e {
namespace {

const std::string open_config = R"({"seed":42,"world":""})";
constexpr std::size_t mib = 1024 * 1024;

// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

struct Memory {
    std::uint64_t start = 0, peak = 0, after = 0;  // KiB
};

// Waits for resident memory to come back near `start`, and what it came to.
std::uint64_t settled_rss(pid_t pid, std::uint64_t start) {
    std::uint64_t rss = 0;
    wait_until(
        [&] {
            rss = status_kib(pid, "VmRSS");
            return rss < start + 8 * 1024;
        },
        10s, 100ms);
    return rss;
}

void print_memory(const char* attack, const Memory& m) {
    std::printf("%s: server RSS %.1f MiB at start, peak %.1f MiB, %.1f MiB after\n", attack,
                m.start / 1024.0, m.peak / 1024.0, m.after / 1024.0);
}

// The test process holds one descriptor per connection.
void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A few loopback addresses, the attackers' and the friends'.
std::string address(int n) {
    return "127.0.0." + std::to_string(n);
}

// `n` spaces masked as the payload of a client's frame, to follow its head.
std::string masked_spaces(std::size_t n) {
    return client_frame(opcode::text, std::string(n, ' '))
        .substr(client_frame_head(opcode::text, n).size());
}

TEST(ReliabilityBudget, RequestBodiesAreAnsweredNeverHeld) {
    allow_descriptors(1024);
    ServerProcess server{{.config = open_config}};
    const pid_t pid = server.child().pid();
    // The body announced, all of it sent but its last byte.
    const std::string body(mib - 1, 'b');
    const std::vector<std::pair<std::string, std::string>> forms{
        {"Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + body},
        {"chunked",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + body},
    };
    constexpr int per_form = 100;
    Memory memory{status_kib(pid, "VmRSS")};
    std::vector<std::unique_ptr<FrameSocket>> clients;
    for (const auto& [form, request] : forms) {
        for (int i = 0; i < per_form; ++i) {
            clients.push_back(std::make_unique<FrameSocket>(
                server.port(), SocketOptions{.source = address(50 + i % 20)}));
            ASSERT_TRUE(clients.back()->send(request, 10s)) << form << " " << i;
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(forms[i / per_form].first + " " + std::to_string(i));
        const auto head = clients[i]->read_until("\r\n\r\n", backstop);
        ASSERT_TRUE(head) << "no answer";
        EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
        EXPECT_NE(head->find("Connection: close\r\n"), std::string::npos) << *head;
        EXPECT_TRUE(clients[i]->wait_closed(backstop)) << "the connection ends after the answer";
    }
    memory.peak = status_kib(pid, "VmHWM");  // every body sent, every answer read
    clients.clear();
    memory.after = settled_rss(pid, memory.start);
    print_memory("request bodies of 1 MiB", memory);
    if (memory_figures_meaningful) {
        EXPECT_LT(memory.peak, 100 * 1024u) << "peak resident memory in KiB";
        EXPECT_LT(memory.after, memory.start + 32 * 1024) << "resident memory in KiB, after";
    }
    const auto status = http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, R"({"game":"Tessaly","players":0,"open":true})");
}

// A join of exactly `size` bytes, padded with white space.
std::string join_of_size(std::string_view name, std::size_t size) {
    std::string join = "{\"t\":\"join\",\"name\":\"" + std::string(name) + "\"";
    join += std::string(size - join.size() - 1, ' ');
    return join + "}";
}

TEST(ReliabilityBudget, BeforeItsJoinAConnectionMaySendAJoinsWorth) {
    ServerProcess server{{.config = open_config}};
    const std::vector<std::pair<std::string, std::string>> too_big{
        {"one frame", client_frame_head(opcode::text, max_unjoined_message + 1)},
        {"two fragments",
         client_frame(opcode::text, std::string(max_unjoined_message / 2, ' '), false) +
             client_frame(opcode::continuation, std::string(max_unjoined_message / 2 + 1, ' '),
                          false)},
        {"a 16 MiB frame begun",
         client_frame_head(opcode::text, max_message_size) + masked_spaces(mib)},
    };
    for (const auto& [what, bytes] : too_big) {
        SCOPED_TRACE(what);
        FrameSocket stranger(server.port());
        ASSERT_TRUE(stranger.upgrade());
        stranger.send(bytes, 5s);  // the server may end it before taking everything
        EXPECT_TRUE(stranger.wait_closed(backstop));
        EXPECT_EQ(stranger.close_code(), close_code::too_big);
    }

    FrameSocket ann(server.port());
    ASSERT_TRUE(ann.upgrade());
    ASSERT_TRUE(ann.send(client_frame(opcode::text, join_of_size("Ann", max_unjoined_message))));
    EXPECT_EQ(type_of(ann.next_of("welcome", backstop).value_or("")), "welcome")
        << "a join at the limit";
    // Joined, the whole message size applies again.
    ASSERT_TRUE(ann.send(
        client_frame(opcode::text, R"({"t":"ping","ts":7})" + std::string(mib, ' ')), 10s));
    EXPECT_EQ(ann.next_of("pong", backstop), R"({"t":"pong","ts":7.0})");
}

// Sends a control ping (allowed between a message's fragments) and waits for
// its pong, skipping the rest; false when the connection ends first.
bool answers_ping(FrameSocket& c, std::string_view bytes_before = "") {
    if (!c.send(std::string(bytes_before) + client_frame(opcode::ping, "held"), 20s)) return false;
    while (auto frame = c.read_frame(10s))
        if (frame->opcode == opcode::pong) return frame->payload == "held";
    return false;
}

// Sends the first `bytes` of a text message as a fragment and waits for the
// pong of a ping behind it: the server has then read them all.
bool hold_fragment(FrameSocket& c, std::size_t bytes, std::string_view head = "") {
    std::string payload(head);
    payload.resize(bytes, ' ');
    return answers_ping(c, client_frame(opcode::text, payload, false));
}

TEST(ReliabilityBudget, MessagesBegunShareOneBudgetTheLargestCutFirst) {
    ServerProcess server{{.config = R"({"seed":42,"world":"","partial_messages_mib":16})"}};
    std::vector<std::unique_ptr<FrameSocket>> players;
    for (int i = 0; i < 4; ++i) {
        players.push_back(
            std::make_unique<FrameSocket>(server.port(), SocketOptions{.source = address(50 + i)}));
        ASSERT_TRUE(players.back()->upgrade());
        ASSERT_EQ(type_of(players.back()->join("P" + std::to_string(i))), "welcome");
    }
    FrameSocket& friend_ = *players[0];
    FrameSocket& largest = *players[1];
    FrameSocket& second = *players[2];
    FrameSocket& third = *players[3];
    ASSERT_TRUE(hold_fragment(friend_, 64 * 1024, R"({"t":"chat","msg":"slow")"));
    ASSERT_TRUE(hold_fragment(largest, 9 * mib));
    ASSERT_TRUE(hold_fragment(second, 4 * mib));
    // Past the 16 MiB: the largest goes, no one else.
    hold_fragment(third, 3 * mib);
    EXPECT_TRUE(largest.wait_closed(backstop));
    EXPECT_EQ(largest.close_code(), close_code::too_big);
    EXPECT_TRUE(answers_ping(second)) << "a smaller message begun is not cut";
    EXPECT_TRUE(answers_ping(third)) << "a smaller message begun is not cut";
    // The friend's message ends, and its chat is relayed.
    ASSERT_TRUE(friend_.send(client_frame(opcode::continuation, "}")));
    EXPECT_EQ(friend_.next_of("chat", backstop),
              R"({"t":"chat","pid":0,"name":"P0","msg":"slow"})");
}

TEST(ReliabilityBudget, AFloodOfLargeMessagesIsCutAtTheDefaultBudgetAndGivenBack) {
    ServerProcess server{{.config = open_config}};
    const pid_t pid = server.child().pid();
    constexpr int flooders = 16;
    std::vector<std::unique_ptr<FrameSocket>> players;
    for (int i = 0; i < flooders; ++i) {
        players.push_back(std::make_unique<FrameSocket>(
            server.port(), SocketOptions{.source = address(50 + i % 4)}));
        ASSERT_TRUE(players.back()->upgrade());
        ASSERT_EQ(type_of(players.back()->join("F" + std::to_string(i))), "welcome");
    }
    Memory memory{status_kib(pid, "VmRSS")};
    // Each begins a chat of all but 1 MiB of the largest message and holds it.
    for (auto& p : players) hold_fragment(*p, max_message_size - mib);
    int cut = 0;
    for (auto& p : players) {
        if (answers_ping(*p)) continue;
        EXPECT_TRUE(p->wait_closed(backstop));
        cut += p->close_code() == close_code::too_big;
    }
    memory.peak = status_kib(pid, "VmHWM");
    for (auto& p : players) p->close();
    memory.after = settled_rss(pid, memory.start);
    print_memory("16 players' messages of 15 MiB begun", memory);
    std::printf("  %d of %d cut with 1009\n", cut, flooders);
    EXPECT_GE(cut, flooders - 4) << "the 64 MiB budget holds four such messages at most";
    if (memory_figures_meaningful) {
        EXPECT_LT(memory.peak, 200 * 1024u) << "peak resident memory in KiB";
        EXPECT_LT(memory.after, memory.start + 32 * 1024) << "resident memory in KiB, after";
    }
    FrameSocket later(server.port());
    ASSERT_TRUE(later.upgrade());
    EXPECT_EQ(type_of(later.join("Later")), "welcome");
}

TEST(ReliabilityBudget, TheMemoryOfLargeMessagesIsGivenBack) {
    ServerProcess server{{.config = open_config}};
    const pid_t pid = server.child().pid();
    FrameSocket ann(server.port());
    ASSERT_TRUE(ann.upgrade());
    ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
    Memory memory{status_kib(pid, "VmRSS")};
    // Messages of the largest size, one after the other: pings padded with
    // white space (a chat's rate would drop most of them).
    std::string ping = R"({"t":"ping","ts":1})";
    ping.resize(max_message_size, ' ');
    const std::string frame = client_frame(opcode::text, ping);
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(ann.send(frame, 20s)) << i;
        ASSERT_TRUE(ann.next_of("pong", backstop)) << i;
        memory.peak = std::max(memory.peak, status_kib(pid, "VmRSS"));
    }
    memory.after = settled_rss(pid, memory.start);
    print_memory("32 messages of 16 MiB", memory);
    if (memory_figures_meaningful) {
        EXPECT_LT(memory.after, memory.start + 32 * 1024) << "resident memory in KiB, after";
    }
}

TEST(ReliabilityBudget, AFriendGetsInDuringAStormOfUpgradesFromOtherAddresses) {
    allow_descriptors(2048);
    ServerProcess server{{.config = open_config}};
    // Friends who upgrade first and take their time to join.
    std::vector<std::unique_ptr<FrameSocket>> friends;
    for (int i = 0; i < 4; ++i) {
        friends.push_back(
            std::make_unique<FrameSocket>(server.port(), SocketOptions{.source = address(70 + i)}));
        ASSERT_TRUE(friends.back()->upgrade());
    }
    // 40 upgrades from each of 20 addresses, never joining: past an address's
    // cap and past the server's.
    constexpr int storm_addresses = 20, per_address = 40;
    std::vector<std::unique_ptr<FrameSocket>> storm;
    for (int i = 0; i < storm_addresses * per_address; ++i) {
        storm.push_back(std::make_unique<FrameSocket>(
            server.port(), SocketOptions{.source = address(50 + i % storm_addresses)}));
        ASSERT_TRUE(storm.back()->upgrade()) << i;
    }
    int admitted = 0;
    for (std::size_t i = 0; i < friends.size(); ++i)
        admitted +=
            type_of(friends[i]->join("Friend" + std::to_string(i)).value_or("")) == "welcome";
    std::printf("storm of %d upgrades from %d addresses: %d of %zu friends admitted\n",
                storm_addresses * per_address, storm_addresses, admitted, friends.size());
    EXPECT_EQ(admitted, 4);
    // Each address beyond its cap lost its oldest: the first address's first eight.
    for (std::size_t k = 0; k < per_address - max_unjoined_per_address; ++k)
        EXPECT_TRUE(storm[k * storm_addresses]->wait_closed(backstop)) << k;
}

}  // namespace
}  // namespace tessaly::e2e
