// The status reply and the WebSocket upgrade decision, over real HTTP.
#include <gtest/gtest.h>
#include <strings.h>

#include <set>

#include "support/json_pick.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// Starts server processes and checks over real sockets which requests get the JSON status reply
// and which turn into WebSockets. expect_status_reply is the shared check: the plain requests and
// the refused handshakes both end in it, with the expected body passed in. The Http fixture gives
// each test its own server, so player counts start from zero, while the Handshake cases share one
// server, as none of them joins. An accepted handshake is then tried out with a ping on the same
// connection.
const std::string open_config = R"({"seed":42,"world":""})";
// Compared byte for byte, so key order and spacing count too. It fits a server that has no
// whitelist and no players yet.
const std::string status_open = R"({"game":"Tessaly","players":0,"open":true})";

// The key and accept value from RFC 6455's own example.
const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
// Base64 of the SHA-1 of the key followed by the RFC's fixed GUID, so this and key can only change
// together.
const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Works on its own copy. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Status 200, the JSON content type, the body, and no header of the
// program's own beyond what HTTP framing needs.
void expect_status_reply(const std::optional<HttpReply>& r, const std::string& body) {
    // A fatal failure here returns from this helper only, and the calling test goes on. It keeps
    // the lines below from reading an empty optional.
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, body);
    // Names are held in lower case to match lower(name) below. A Server or Date header, for
    // example, would fail the check.
    const std::set<std::string> allowed = {"content-type", "content-length", "connection"};
    for (const auto& [name, value] : r->headers)
        EXPECT_TRUE(allowed.contains(lower(name))) << "unexpected header " << name << ": " << value;
}

// GoogleTest builds a new fixture for each test, so the server starts before the test body and
// ends after it.
class Http : public ::testing::Test {
protected:
    ServerProcess server{{.config = open_config}};
};

TEST_F(Http, EveryPathAndMethodGetsTheStatusReply) {
    // Each Content-Length matches the bytes that follow it, 5 for hello and 2 for {}, so the
    // server is not left waiting for more of a body.
    const std::vector<std::string> requests = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /some/where?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
        "PUT /world.json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
        "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere\r\n\r\n",
    };
    for (const auto& req : requests) {
        // Failures are reported from inside the helper, at the same line for each request; the
        // trace tells which request it was.
        SCOPED_TRACE(req);
        expect_status_reply(http_exchange(server.port(), req), status_open);
    }
}

TEST_F(Http, Http10AndKeepAlive) {
    {
        // The inner scope closes this connection before the keep-alive part opens its own.
        RawConnection c(server.port());
        c.send("GET / HTTP/1.0\r\n\r\n");
        expect_status_reply(c.read_reply(), status_open);
        EXPECT_TRUE(c.wait_eof()) << "an HTTP/1.0 request without keep-alive ends its connection";
    }
    // One connection serves the four replies below, so each read must stop exactly where its reply
    // ends.
    RawConnection c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    expect_status_reply(c.read_reply(), status_open);
    c.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    expect_status_reply(c.read_reply(), status_open);
    // Both requests at once, as a pipelining client sends them.
    c.send(
        "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // Two reads, as each request of the single write gets a reply of its own. The POST's
    // Content-Length: 0 marks where the second request ends.
    expect_status_reply(c.read_reply(), status_open);
    expect_status_reply(c.read_reply(), status_open);
}

TEST_F(Http, PlayersCountsWhoIsIn) {
    WsClient a(server.port());
    // Waiting for the welcome makes sure Ann is in the game before the count is asked for over
    // another connection.
    ASSERT_EQ(type_of(a.join("Ann")), "welcome");
    expect_status_reply(http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                        R"({"game":"Tessaly","players":1,"open":true})");
    {
        WsClient b(server.port());
        ASSERT_EQ(type_of(b.join("Ben")), "welcome");
        ASSERT_TRUE(a.next_of("pjoin"));
        expect_status_reply(http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                            R"({"game":"Tessaly","players":2,"open":true})");
        b.close();
        // The close reaches the server on its own time. Ann's pleave shows that Ben is out,
        // without which the next status reply could still say 2.
        ASSERT_TRUE(a.next_of("pleave")) << "Ben's leave";
    }
    // A connection that never joined is no player.
    WsClient idle(server.port());
    expect_status_reply(http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                        R"({"game":"Tessaly","players":1,"open":true})");
}

TEST(HttpClosed, WhitelistModeSaysNotOpen) {
    // A whitelist by itself turns open to false; the reply keeps its form and still gives the
    // player count.
    ServerProcess s({.config = R"({"seed":1,"world":"","whitelist":{"ann":"pw"}})"});
    expect_status_reply(http_exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                        R"({"game":"Tessaly","players":0,"open":false})");
}

// One row of the handshake table. The label also becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct HandshakeCase {
    std::string label;
    std::string request;
    // False means the plain 200 status reply, not an HTTP error.
    bool upgrades;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.label;
}

// The first line comes without its line break, while each header must bring its own. The last CRLF
// is the empty line that ends the request head.
std::string handshake(const std::string& first_line, const std::string& headers) {
    return first_line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// Kept apart from the Connection and Upgrade headers so that a case can vary those two alone. It
// is built from key at start-up, so key must stay defined above it.
const std::string version_and_key =
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n";
const std::string upgrade_headers =
    "Connection: Upgrade\r\nUpgrade: websocket\r\n" + version_and_key;

class Handshake : public ::testing::TestWithParam<HandshakeCase> {
protected:
    // Runs once before the first case. The pointer delays the server's start until then; a static
    // object would start it before main.
    static void SetUpTestSuite() { server = new ServerProcess({.config = open_config}); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static ServerProcess* server;
};
ServerProcess* Handshake::server = nullptr;

TEST_P(Handshake, UpgradesExactlyTheValidOnes) {
    const auto& c = GetParam();
    RawConnection conn(server->port());
    conn.send(c.request);
    auto r = conn.read_reply();
    // A refused handshake is answered like any ordinary request, and there is no WebSocket to ping
    // afterwards, hence the early return.
    if (!c.upgrades) {
        expect_status_reply(r, status_open);
        return;
    }
    ASSERT_TRUE(r) << "no reply";
    // Fatal, because the frame sent further down makes sense only on an upgraded connection.
    ASSERT_EQ(r->status, 101u);
    EXPECT_EQ(r->header("Sec-WebSocket-Accept"), accept);
    EXPECT_EQ(lower(r->header("Upgrade").value_or("")), "websocket");
    // Searched rather than compared, since Connection may list several tokens. A missing header
    // becomes an empty string and fails.
    EXPECT_NE(lower(r->header("Connection").value_or("")).find("upgrade"), std::string::npos);
    EXPECT_EQ(r->header("Sec-WebSocket-Protocol"), std::nullopt) << "no subprotocol is chosen";
    EXPECT_EQ(r->header("Sec-WebSocket-Extensions"), std::nullopt) << "no extension is agreed";
    // The connection is a working WebSocket: a ping before joining is answered.
    conn.send(masked_text_frame(R"({"t":"ping","ts":5})"));
    // The timestamp is sent as 5 and comes back as 5.0, as the server writes it as a
    // floating-point number.
    EXPECT_EQ(read_text_frame(conn), R"({"t":"pong","ts":5.0})");
}

// Connection only has to contain upgrade in any letter case, so even xupgradex passes, while
// Upgrade must be websocket alone: "websocket, h2c" is refused. A key, version 13 and the GET
// method are needed as well, and each refused row breaks just one of these conditions.
INSTANTIATE_TEST_SUITE_P(
    Cases, Handshake,
    ::testing::Values(
        HandshakeCase{"Plain", handshake("GET / HTTP/1.1", upgrade_headers), true},
        HandshakeCase{"AnyPath", handshake("GET /play/here?room=2 HTTP/1.1", upgrade_headers),
                      true},
        HandshakeCase{"ConnectionList",
                      handshake("GET / HTTP/1.1",
                                "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n" +
                                    version_and_key),
                      true},
        HandshakeCase{"LetterCase",
                      handshake("GET / HTTP/1.1",
                                "connection: UPGRADE\r\nupgrade: WebSocket\r\n"
                                "sec-websocket-version: 13\r\nsec-websocket-key: " +
                                    key + "\r\n"),
                      true},
        HandshakeCase{
            "UpgradeInsideAToken",
            handshake("GET / HTTP/1.1",
                      "Connection: xupgradex\r\nUpgrade: websocket\r\n" + version_and_key),
            true},
        HandshakeCase{
            "SubprotocolOffered",
            handshake("GET / HTTP/1.1", upgrade_headers + "Sec-WebSocket-Protocol: chat, game\r\n"),
            true},
        HandshakeCase{
            "DeflateOffered",
            handshake(
                "GET / HTTP/1.1",
                upgrade_headers +
                    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
            true},
        HandshakeCase{
            "NoKey",
            handshake("GET / HTTP/1.1",
                      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
            false},
        HandshakeCase{"Version8",
                      handshake("GET / HTTP/1.1",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
                                    key + "\r\n"),
                      false},
        HandshakeCase{"NoVersion",
                      handshake("GET / HTTP/1.1",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: " +
                                    key + "\r\n"),
                      false},
        HandshakeCase{
            "NoUpgradeInConnection",
            handshake("GET / HTTP/1.1",
                      "Connection: keep-alive\r\nUpgrade: websocket\r\n" + version_and_key),
            false},
        HandshakeCase{"UpgradeToSomethingElse",
                      handshake("GET / HTTP/1.1",
                                "Connection: Upgrade\r\nUpgrade: h2c\r\n" + version_and_key),
                      false},
        HandshakeCase{
            "UpgradeListingMore",
            handshake("GET / HTTP/1.1",
                      "Connection: Upgrade\r\nUpgrade: websocket, h2c\r\n" + version_and_key),
            false},
        HandshakeCase{"Post",
                      handshake("POST / HTTP/1.1", upgrade_headers + "Content-Length: 0\r\n"),
                      false}),
    [](const auto& info) { return info.param.label; });

TEST(HttpUpgrade, BeastClientOnAnotherPathPlaysAsOnRoot) {
    ServerProcess s({.config = open_config});
    // The path and the offered subprotocol must change nothing: the upgrade succeeds and the reply
    // names no subprotocol.
    WsClient c(s.port(), {.path = "/elsewhere", .headers = {{"Sec-WebSocket-Protocol", "game"}}});
    EXPECT_EQ(c.handshake().status, 101u);
    EXPECT_EQ(c.handshake().header("Sec-WebSocket-Protocol"), std::nullopt);
    auto welcome = c.join("Ann");
    ASSERT_TRUE(welcome);
    // The time differs from run to run, so it is masked with # and the rest is compared exactly.
    // Ann is the first player, so her pid is 0 and the list of other players is empty.
    EXPECT_EQ(
        mask_number(*welcome, "time"),
        R"({"t":"welcome","pid":0,"seed":42,"time":#,"players":[],"edits":{},"drops":[],"state":null})");
}

}  // namespace
}  // namespace tessaly::e2e
