// Friends on IPv6: the server listens on [::] beside 0.0.0.0 on the same
// port, and players, the status reply and the guard against password guesses
// work over IPv6 loopback as over IPv4.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// Runs server processes and reaches them over ::1 as well as 127.0.0.1. The tests cover the
// start-up banner, one game shared by players of both families, the hold on password guesses by
// address, and a start with one family's sockets refused. Console output is checked along with
// network replies, and a test waits for the banner or line it needs before reading on. The skip
// has to expand in the test body itself, because GTEST_SKIP returns from the function it stands
// in.
#define SKIP_WITHOUT_IPV6() \
    if (auto why = no_ipv6_loopback()) GTEST_SKIP() << *why

// An IPv6 literal needs brackets in Host. The same request is also sent over IPv4.
const std::string status_request = "GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";

TEST(Ipv6, TheBannerNamesBothFamiliesOnThePortTheSystemChose) {
    SKIP_WITHOUT_IPV6();
    // Port 0 lets the system choose, so the test learns the port from the banner and waits for
    // that instead of for readiness.
    ServerProcess s({.config = R"({"seed":42,"world":""})", .port = 0, .wait_ready = false});
    ASSERT_TRUE(s.wait_banner()) << s.transcript();
    const auto lines = s.lines(Stream::out);
    const auto ipv4 = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Listening on 0.0.0.0:");
    });
    ASSERT_NE(ipv4, lines.end()) << s.transcript();
    std::smatch m;
    // regex_match must cover the whole line, so nothing may follow the port on the IPv4 line. The
    // match refers to the string in lines, which must outlive m.
    ASSERT_TRUE(std::regex_match(*ipv4, m, std::regex("Listening on 0\\.0\\.0\\.0:([0-9]+)")))
        << *ipv4;
    const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
    // After the whole banner, which keeps its own lines and order.
    ASSERT_NE(ipv4 + 1, lines.end());
    // The line right after the IPv4 one must name the same port, so nothing may be printed between
    // the two.
    EXPECT_EQ(*(ipv4 + 1), "  Join yourself:     ws://localhost:" + std::to_string(port));
    // Guards the index below: with fewer than two lines, the unsigned size() - 2 would wrap round.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(is_tunnel_line(lines[lines.size() - 2])) << s.transcript();
    // The IPv6 line comes last, after the tunnel line, and repeats the port chosen for IPv4.
    EXPECT_EQ(lines.back(), "Listening on [::]:" + std::to_string(port) + " (IPv6) too");
    EXPECT_TRUE(s.lines(Stream::err).empty()) << s.transcript();

    // Both families answer on that one port.
    for (const char* host : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const auto reply = http_exchange(port, status_request, host);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, R"({"game":"Tessaly","players":0,"open":true})");
    }
}

TEST(Ipv6, AStatusReplyAndAJoinOverIpv6ShareTheGameWithIpv4) {
    SKIP_WITHOUT_IPV6();
    ServerProcess server({.config = R"({"seed":42,"world":""})"});
    WsClient six(server.port(), {.host = "::1"});
    ASSERT_EQ(type_of(six.join("Sixer")), "welcome");
    // The first player gets pid 0, which is the number in brackets.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Sixer (0) connected"))
        << server.transcript();

    WsClient four(server.port());
    const auto welcome = four.join("Fourer");
    ASSERT_EQ(type_of(welcome), "welcome");
    // The welcome lists the players already in. The quotes in the search make it match a whole
    // JSON string, not part of a longer name.
    EXPECT_NE(welcome->find("\"Sixer\""), std::string::npos) << "one game for both: " << *welcome;
    const auto pjoin = six.next_of("pjoin");
    ASSERT_TRUE(pjoin);
    EXPECT_NE(pjoin->find("\"Fourer\""), std::string::npos) << *pjoin;

    const auto reply = http_exchange(server.port(), status_request, "::1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    // Both clients are still in scope and connected, so the count asked for over IPv6 includes the
    // IPv4 player.
    EXPECT_EQ(reply->body, R"({"game":"Tessaly","players":2,"open":true})");
}

// Joins as Carol on a new connection and returns the server's first answer. The client goes out of
// scope on return, so a successful join leaves no connection open for the next call.
std::optional<std::string> join_over(std::uint16_t port, const std::string& host,
                                     const std::string& pass, WsOptions options = {}) {
    // Replaces any host the caller put in options; the other options, such as headers, are kept.
    options.host = host;
    WsClient c(port, options);
    return c.join("Carol", pass);
}

// Guesses are held back per address whatever its family, and ::1 is a
// trusted proxy like 127.0.0.1: what it names is the player's address.
TEST(Ipv6, GuessesFromAnIpv6AddressAreHeldBackForThatAddress) {
    SKIP_WITHOUT_IPV6();
    ServerProcess server{{.config = R"({"seed":42,"world":"","whitelist":{"Carol":"Secret"}})"}};
    // Five wrong passwords, guess0 to guess4, each on its own connection, so what is held back
    // cannot be a single connection.
    for (int guess = 0; guess < 5; ++guess)
        ASSERT_EQ(type_of(join_over(server.port(), "::1", "guess" + std::to_string(guess))),
                  "deny");
    // The password is right this time, so the deny can only come from the hold.
    EXPECT_EQ(type_of(join_over(server.port(), "::1", "Secret")), "deny") << "held back";
    ASSERT_TRUE(server.wait_for_line(
        Stream::out,
        "Too many wrong passwords for Carol from ::1 \u2013 joins refused for a minute"))
        << server.transcript();

    // Same name, same password and same socket address as the refused try. Only the forwarded
    // address differs, which shows that the hold does not cover the name everywhere.
    const WsOptions forwarded{.headers = {{"X-Forwarded-For", "2001:db8::77"}}};
    EXPECT_EQ(type_of(join_over(server.port(), "::1", "Secret", forwarded)), "welcome")
        << "the player the proxy on ::1 names is another address";
}

#ifndef WITHOUT_FAMILY
#error "WITHOUT_FAMILY must name the helper that runs a command without one family's sockets"
#endif

// Where the system has no IPv6, that is said once and IPv4 serves as before;
// and the other way round.
TEST(Ipv6, AFamilyTheSystemLacksIsReportedOnceAndTheOtherServes) {
    // A trial run of a harmless command: exit status 77 is taken to mean that the helper cannot
    // filter system calls here.
    if (run_command({WITHOUT_FAMILY, "ipv6", "true"}) == 77)
        GTEST_SKIP() << "no system-call filter here";
    // family is the one refused to the server; host and listening belong to the other, which must
    // go on serving.
    struct Case {
        std::string family, other;
        std::string helper_word;  // the helper's name for the family refused
        std::string host;         // the other family's loopback
        std::string listening;    // the banner's one "Listening on" line
    };
    const Case cases[] = {
        {"IPv6", "IPv4", "ipv6", "127.0.0.1", "Listening on 0.0.0.0:"},
        {"IPv4", "IPv6", "ipv4", "::1", "Listening on [::]:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("without " + c.family);
        // The second case needs a working IPv6 loopback to reach the server. Skipping just this
        // round keeps the result of the first.
        if (c.family == "IPv4" && no_ipv6_loopback()) continue;
        ServerProcess server(
            {.config = R"({"seed":42,"world":""})", .launcher = {WITHOUT_FAMILY, c.helper_word}});
        ASSERT_TRUE(server.wait_banner()) << server.transcript();
        const auto out = server.lines(Stream::out);
        const std::string p = std::to_string(server.port());
        const auto self =
            std::find(out.begin(), out.end(), "  Join yourself:     ws://localhost:" + p);
        ASSERT_NE(self, out.end()) << server.transcript();
        // Together with the check above, this makes self - 1 valid: the line was found and is not
        // the first.
        ASSERT_NE(self, out.begin());
        // With IPv4 refused, the line becomes "Listening on [::]:PORT (IPv6 only)"; with IPv6
        // refused, the IPv4 line has no suffix.
        EXPECT_EQ(*(self - 1), c.listening + p + (c.family == "IPv4" ? " (IPv6 only)" : ""));
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [](const std::string& l) { return l.starts_with("Listening on"); }),
                  1)
            << server.transcript();
        // Compares the whole error output, so a repeated warning or any other line fails as well.
        EXPECT_EQ(
            server.lines(Stream::err),
            std::vector<std::string>{"WARNING: " + c.family +
                                     " is not served (Address family not "
                                     "supported by protocol); players reach the server over " +
                                     c.other + " only"});
        WsClient player(server.port(), {.host = c.host});
        EXPECT_EQ(type_of(player.join("Player")), "welcome");
    }
}

}  // namespace
}  // namespace tessaly::e2e
