// What strangers can do to the server as a whole, from loopback addresses of
// their own (127.0.0.50, ...): grow the world under ever new names, flood
// from many connections at once, keep a friend out by guessing her name, or
// name another address in a header the proxy passed on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string stranger = "127.0.0.50";
const std::string friends = "127.0.0.70";

// A "state" message whose text is `bytes` long.
std::string state_message(std::size_t bytes) {
    const std::string head = R"({"t":"state","data":")";
    const std::string tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 's') + tail;
}

std::size_t lines_starting(const std::vector<std::string>& lines, std::string_view start) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.starts_with(start) ? 1 : 0;
    return n;
}

TEST(ReliabilityFairness, ThreeThousandNewNamesFromOneAddressLeaveTheWorldBounded) {
    ServerProcess server{{.config = R"({"seed":42,"world":"world.json","states_max_mib":1})"}};
    // Ann played here before, and keeps her state through everything below.
    {
        WsClient ann(server.port(), {.source = friends});
        ASSERT_EQ(type_of(ann.join("Ann")), "welcome");
        ann.send(R"({"t":"state","data":{"hp":20}})");
        ASSERT_TRUE(ann.sync());
    }
    int admitted = 0;
    const auto started = Clock::now();
    for (int i = 0; i < 3000; ++i) {
        FrameSocket bot(server.port(), {.source = stranger});
        ASSERT_TRUE(bot.upgrade()) << i;
        const auto answer = bot.join("bot" + std::to_string(i));
        ASSERT_TRUE(answer) << i;
        if (type_of(answer) != "welcome") continue;
        ++admitted;
        ASSERT_TRUE(bot.send(client_frame(opcode::text, state_message(64 * 1024)) +
                             client_frame(opcode::text, R"({"t":"ping","ts":1})")));
        ASSERT_TRUE(bot.next_of("pong", backstop)) << "the state was handled before the pong";
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(admitted, 20) << "the address's new names";

    // Ann is in the world already: her state is still replaced.
    const auto before_save = server.lines(Stream::out).size();
    {
        WsClient ann(server.port(), {.source = friends});
        const auto welcome = ann.join("Ann");
        ASSERT_EQ(type_of(welcome), "welcome");
        EXPECT_NE(welcome->find(R"("state":{"hp":20})"), std::string::npos) << *welcome;
        ann.send(R"({"t":"state","data":{"hp":19}})");
        ASSERT_TRUE(ann.sync());
    }
    ASSERT_TRUE(server.wait_for_line(Stream::out, "World saved: world.json", backstop, before_save))
        << server.transcript();
    const std::string world = server.dir()->read("world.json").value_or("");
    EXPECT_NE(world.find(R"("ann":{"hp":19})"), std::string::npos);
    EXPECT_LT(world.size(), 1200u * 1024) << "the states' bound and its reserve";
    EXPECT_EQ(
        lines_starting(server.lines(Stream::err), "WARNING: Saved player states have reached"), 1u);
    EXPECT_EQ(lines_starting(server.lines(Stream::out), "Too many new names from 127.0.0.50"), 1u);
    std::printf(
        "3000 joins of new names with 64 KiB states from one address in %.1f s: %d admitted, "
        "world.json %zu bytes\n",
        seconds, admitted, world.size());
}

TEST(ReliabilityFairness, GuessingANameFromTwentyAddressesKeepsItsPlayerIn) {
    ServerProcess server{{.config = R"({"seed":42,"world":"","whitelist":{"Alice":"right"}})"}};
    {
        WsClient alice(server.port(), {.source = friends});
        ASSERT_EQ(type_of(alice.join("Alice", "right")), "welcome");
    }
    for (int i = 0; i < 20; ++i) {
        FrameSocket guesser(server.port(), {.source = "127.0.0." + std::to_string(100 + i)});
        ASSERT_TRUE(guesser.upgrade());
        ASSERT_EQ(
            guesser.join("alice", "guess" + std::to_string(i)),
            R"({"t":"deny","msg":"Wrong password (set in the server's server-config.json)."})");
    }
    const auto hold = server.wait_for_line(Stream::out, [](const std::string& line) {
        return line.starts_with("Too many wrong passwords for alice from several addresses");
    });
    ASSERT_TRUE(hold) << server.transcript();
    // In the order they happened: the twentieth refusal, then the hold it began.
    ASSERT_GT(*hold, 0u);
    EXPECT_TRUE(server.lines(Stream::out)[*hold - 1].starts_with(
        "[!] Join refused for alice from 127.0.0.119: Wrong password"));

    // Every guesser's address, and any new one, is held back; hers is not.
    FrameSocket fresh(server.port(), {.source = "127.0.0.120"});
    ASSERT_TRUE(fresh.upgrade());
    const auto held = fresh.join("alice", "right").value_or("");
    EXPECT_NE(held.find("Too many wrong passwords"), std::string::npos) << held;
    WsClient alice(server.port(), {.source = friends});
    EXPECT_EQ(type_of(alice.join("Alice", "right")), "welcome");
}

TEST(ReliabilityFairness, TwoHundredBotsFromOneAddressRelayNoMoreThanItsBudget) {
    // One connection's rates for the whole address: a budget that any machine
    // running the test reaches (the default, ten times as much, in message_limits_test).
    ServerProcess server{
        {.config = R"({"seed":42,"world":"","new_names_per_address":0,"address_rate_factor":1})"}};
    WsClient fay(server.port(), {.source = friends});
    ASSERT_EQ(type_of(fay.join("Fay")), "welcome");
    std::vector<std::unique_ptr<FrameSocket>> bots;
    for (int i = 0; i < 200; ++i) {
        bots.push_back(
            std::make_unique<FrameSocket>(server.port(), SocketOptions{.source = stranger}));
        ASSERT_TRUE(bots.back()->upgrade());
        ASSERT_EQ(type_of(bots.back()->join("bot" + std::to_string(i))), "welcome") << i;
    }
    ASSERT_TRUE(fay.sync());
    // The bots read what they are sent, and throw it away: a client that
    // reads nothing is held back by its own socket.
    std::atomic<bool> stop = false;
    std::thread drainer([&] {
        std::vector<char> scratch(1 << 16);
        while (!stop) {
            for (auto& bot : bots)
                while (::recv(bot->fd(), scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
                }
            std::this_thread::sleep_for(1ms);
        }
    });

    // Each bot at its own connection's sustained "set" rate, 10 every 200 ms,
    // for 3 s: within its own burst, 30,000 edits in all.
    std::string ten;
    for (int k = 0; k < 10; ++k)
        ten += client_frame(opcode::text, R"({"t":"set","d":"over","x":)" + std::to_string(k) +
                                              R"(,"y":10,"z":1,"id":3})");
    const auto started = Clock::now();
    std::size_t sent = 0;
    for (int round = 0; round < 15; ++round) {
        for (auto& bot : bots)
            if (bot->send(ten)) sent += 10;
        std::this_thread::sleep_until(started + (round + 1) * 200ms);
    }
    // Everything relayed to Fay by now comes before her pong.
    const double sending = std::chrono::duration<double>(Clock::now() - started).count();
    const auto seen = fay.sync(backstop);
    stop = true;
    drainer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(seen);
    std::size_t sets = 0;
    for (const auto& text : *seen) sets += type_of(text) == "set" ? 1 : 0;
    // The address's budget: one connection's burst, then one connection's rate.
    const double budget = 200 + 50 * seconds;
    EXPECT_GT(sets, 0u);
    EXPECT_LE(static_cast<double>(sets), budget);
    fay.send(R"({"t":"chat","msg":"still here"})");
    EXPECT_TRUE(fay.next_of("chat", backstop)) << "the friend's own address has its own budget";
    std::printf(
        "200 bots from one address sent %zu sets in %.1f s; a friend elsewhere received %zu "
        "within %.1f s (the budget %.0f)\n",
        sent, sending, sets, seconds, budget);
}

TEST(ReliabilityFairness, ABannedAddressCannotHideBehindAHeaderTheProxyPassedOn) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})", .pipe_stdin = true}};
    const auto from = server.lines(Stream::out).size();
    ASSERT_TRUE(server.write_stdin("ban-ip 203.0.113.7\n"));
    ASSERT_TRUE(server.wait_for_line(Stream::out, "Banned 203.0.113.7", backstop, from))
        << server.transcript();
    const std::string banned = "You are banned from this server.";
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> headers;
        bool admitted;
    };
    const Case cases[] = {
        {"the proxy's X-Forwarded-For entry", {{"X-Forwarded-For", "203.0.113.7"}}, false},
        {"with a CF-Connecting-IP the client wrote",
         {{"X-Forwarded-For", "203.0.113.7"}, {"CF-Connecting-IP", "198.51.100.9"}},
         false},
        {"the client's own entry before the proxy's",
         {{"X-Forwarded-For", "198.51.100.9, 203.0.113.7"}},
         false},
        {"CF-Connecting-IP alone", {{"CF-Connecting-IP", "203.0.113.7"}}, false},
        {"another address", {{"X-Forwarded-For", "198.51.100.9"}}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WsClient client(server.port(), {.headers = c.headers});
        const auto answer = client.join("P" + std::to_string(n++));
        if (c.admitted) {
            EXPECT_EQ(type_of(answer), "welcome");
        } else {
            EXPECT_NE(answer.value_or("").find(banned), std::string::npos) << answer.value_or("");
        }
    }
}

}  // namespace
}  // namespace tessaly::e2e
