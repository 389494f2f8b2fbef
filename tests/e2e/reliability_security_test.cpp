// Hostile input aimed at the host: password guessing is slowed per name and
// address, player names cannot drive the operator's terminal, forge console
// lines or reorder them,
// and the configuration file the server creates (passwords live there) is
// readable by its owner only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "game/login_guard.hpp"
#include "server/address_hints.hpp"
#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

const std::string wrong_password =
    R"({"t":"deny","msg":"Wrong password (set in the server's server-config.json)."})";
const std::string too_many_wrong = R"({"t":"deny","msg":"Too many wrong passwords )"
                                   "\u2013"
                                   R"( try again in a minute."})";

// A join from a socket bound to `source` (and connected to `host`), its
// handshake carrying `headers`: the server keys guesses by address.
std::optional<std::string> join_from(std::uint16_t port, const std::string& source,
                                     const std::string& name, const std::string& pass,
                                     const std::string& headers = {},
                                     const std::string& host = "127.0.0.1") {
    FrameSocket s(port, {.host = host, .source = source});
    if (!s.upgrade(backstop, headers)) return std::nullopt;
    return s.join(name, pass);
}

TEST(ReliabilitySecurity, GuessesForOneNameHoldBackThatNameFromThatAddressOnly) {
    ServerProcess server{{.config = R"({"seed":42,"world":"",)"
                                    R"("whitelist":{"Carol":"Secret","Dave":"Pass"}})"}};
    for (int guess = 0; guess < 5; ++guess) {
        ASSERT_EQ(join_from(server.port(), "127.0.0.1", "Carol", "guess" + std::to_string(guess)),
                  wrong_password);
    }
    // Held back: the right password is refused unchecked, with a text of its own.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(join_from(server.port(), "127.0.0.1", "carol", "Secret"), too_many_wrong);
    }
    EXPECT_EQ(type_of(join_from(server.port(), "127.0.0.1", "Dave", "Pass")), "welcome")
        << "another name from the same address is not held back";
    EXPECT_EQ(type_of(join_from(server.port(), "127.0.0.2", "Carol", "Secret")), "welcome")
        << "another address is not held back";
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Carol (1) connected"));
    const auto out = server.lines(Stream::out);
    EXPECT_EQ(std::count(out.begin(), out.end(),
                         "Too many wrong passwords for Carol from 127.0.0.1 \u2013 joins refused "
                         "for a minute"),
              1)
        << "one line as the hold begins, none for the joins it refuses";
}

// Behind a tunnel every player comes from loopback; the tunnel names each
// one, and guesses are held back per named address.
TEST(ReliabilitySecurity, BehindALocalProxyGuessesAreHeldBackPerForwardedAddress) {
    ServerProcess server{{.config = R"({"seed":42,"world":"","whitelist":{"Carol":"Secret"}})"}};
    const std::string guesser = "X-Forwarded-For: 198.51.100.1, 203.0.113.5\r\n";
    for (int guess = 0; guess < static_cast<int>(LoginGuard::max_failures); ++guess) {
        ASSERT_EQ(join_from(server.port(), "127.0.0.1", "Carol", "guess" + std::to_string(guess),
                            guesser),
                  wrong_password);
    }
    EXPECT_EQ(join_from(server.port(), "127.0.0.1", "Carol", "Secret", guesser), too_many_wrong)
        << "the guessing address is held back";
    EXPECT_EQ(type_of(join_from(server.port(), "127.0.0.1", "Carol", "Secret",
                                "CF-Connecting-IP: 203.0.113.6\r\n")),
              "welcome")
        << "another player behind the same tunnel is not";
}

// From a peer that is no trusted proxy the same headers are the client's own
// invention: every guess counts against the peer's address.
TEST(ReliabilitySecurity, ForgedForwardingHeadersFromAnUntrustedPeerAreIgnored) {
    struct Case {
        std::string label;
        std::string config;
        std::string address;  // the client's own, connected to the server's
    };
    std::vector<Case> cases = {
        {"loopback, nobody trusted",
         R"({"seed":42,"world":"","whitelist":{"Carol":"Secret"},"trusted_proxies":[]})",
         "127.0.0.1"},
    };
    if (auto lan = local_lan_ip(); lan && lan->is_v4() && !lan->is_loopback())
        cases.push_back({"a LAN peer, loopback trusted",
                         R"({"seed":42,"world":"","whitelist":{"Carol":"Secret"}})",
                         lan->to_string()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ServerProcess server{{.config = c.config}};
        for (int guess = 0; guess < static_cast<int>(LoginGuard::max_failures); ++guess) {
            const std::string forged =
                "X-Forwarded-For: 203.0.113." + std::to_string(10 + guess) + "\r\n";
            ASSERT_EQ(join_from(server.port(), c.address, "Carol", "guess", forged, c.address),
                      wrong_password);
        }
        EXPECT_EQ(join_from(server.port(), c.address, "Carol", "Secret",
                            "CF-Connecting-IP: 203.0.113.99\r\n", c.address),
                  too_many_wrong)
            << "held back: all the guesses came from one peer";
    }
}

// No control character (C0, DEL or C1) and no bidirectional control in a
// console line.
bool plain(const std::string& line) {
    for (const char* bidi : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067",
                             "\u2068", "\u2069"}) {
        if (line.find(bidi) != std::string::npos) return false;
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xa0)
            return false;
    }
    return true;
}

TEST(ReliabilitySecurity, NamesAreEscapedOnTheConsoleAndUnchangedOnTheWire) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    WsClient watcher(server.port());
    ASSERT_EQ(type_of(watcher.join("Watcher")), "welcome");
    ASSERT_TRUE(server.wait_for_line(Stream::out, "[+] Player Watcher (0) connected"));
    const std::vector<std::pair<std::string, std::string>> names = {
        {"clear screen", "\x1b[2JEve"},
        {"a forged line", "M\n[-] Player W"},
        {"carriage return and bell", "Ro\rse\x07"},
        {"the one-character CSI",
         "\xc2\x9b"
         "31mRed"},
        {"a right-to-left override", "\u202eEve\u2066"},
    };
    std::uint32_t pid = 0;
    for (const auto& [label, name] : names) {
        SCOPED_TRACE(label);
        ++pid;
        const auto lines_before = server.lines(Stream::out).size();
        {
            WsClient c(server.port());
            ASSERT_EQ(type_of(c.join(name)), "welcome");
            auto pjoin = parse(watcher.next_game().value_or(""));
            ASSERT_TRUE(pjoin);
            EXPECT_EQ(pjoin->at("name").as_string(), name) << "the wire carries the name as given";
        }
        EXPECT_EQ(watcher.next_game(), R"({"t":"pleave","pid":)" + std::to_string(pid) + "}");
        const std::string suffix = " (" + std::to_string(pid) + ") disconnected";
        ASSERT_TRUE(server.wait_for_line(
            Stream::out,
            [&](const std::string& l) {
                return l.starts_with("[-] Player ") && l.ends_with(suffix);
            },
            3s, lines_before));
        const auto lines = server.lines(Stream::out);
        ASSERT_EQ(lines.size(), lines_before + 2)
            << "one join line and one leave line, nothing more";
        for (std::size_t i = lines_before; i < lines.size(); ++i)
            EXPECT_TRUE(plain(lines[i])) << lines[i];
        EXPECT_TRUE(lines[lines_before].starts_with("[+] Player "));
    }
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[+] Player \\e[2JEve (1) connected"));
}

TEST(ReliabilitySecurity, ANewConfigurationFileIsTheOwnersOnly) {
    // Even with a umask that lets everyone read, the file stays private.
    const mode_t old_umask = ::umask(0);
    ServerProcess server{{.config = std::nullopt}};
    ::umask(old_umask);
    ASSERT_TRUE(server.dir()->exists("server-config.json"));
    struct stat st {};
    ASSERT_EQ(::stat((server.dir()->path() / "server-config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tessaly::e2e
