/*
 * Checks the answers given to an HTTP request: whether it is a WebSocket handshake, the 101 text
 * for one that is, and the JSON status reply. Requests are written as text and run through Beast's
 * parser, so the functions under test see headers as a real connection would deliver them. One
 * table of handshakes serves two tests: the first checks the decision, the second builds and reads
 * back the answer for the rows that upgrade. Other tests compare whole replies byte for byte, so
 * header order and line ends count as well.
 */
#include "server/http_answers.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tessaly {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The example key and accept value of RFC 6455, section 1.3.
constexpr const char* rfc_key = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* rfc_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Expects a head whose lines end in CRLF but without the closing blank line, which is added here.
// A head may also carry its own blank line and a body, as the POST reply case does; the added CRLF
// then lies after the body that Content-Length announces.
HttpRequest parse_request(const std::string& head) {
    http::request_parser<http::string_body> parser;
    // Lets the single put() go on from the header into the body instead of stopping between them.
    parser.eager(true);
    beast::error_code ec;
    std::string text = head + "\r\n";
    parser.put(boost::asio::buffer(text), ec);
    // EXPECT rather than ASSERT, since an ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(ec) << ec.message() << " in\n" << head;
    return parser.release();
}

// An empty connection, upgrade or version leaves that header out altogether. key_line is added as
// it stands and must bring its own CRLF, so a caller can leave the key out, send it empty or give
// it any length.
std::string handshake(const std::string& request_line, const std::string& connection,
                      const std::string& upgrade, const std::string& version,
                      const std::string& key_line) {
    std::string head = request_line + "\r\nHost: example\r\n";
    if (!connection.empty()) head += "Connection: " + connection + "\r\n";
    if (!upgrade.empty()) head += "Upgrade: " + upgrade + "\r\n";
    if (!version.empty()) head += "Sec-WebSocket-Version: " + version + "\r\n";
    head += key_line;
    return head;
}

struct DecisionCase {
    const char* why;
    std::string head;
    bool upgrades;
};

const std::string key_line = std::string("Sec-WebSocket-Key: ") + rfc_key + "\r\n";
const std::string get = "GET / HTTP/1.1";

// The rows fix how loose the decision is. The method must be GET and the version 13, but the path
// and HTTP/1.0 do not matter. Connection need only contain "upgrade" somewhere in any case, so
// "xupgradex" passes, while Upgrade must be "websocket" as a whole, so "websocket, h2c" fails. The
// key header must be present, but its value is not judged: empty and 40 characters long both
// upgrade.
std::vector<DecisionCase> decision_cases() {
    return {
        {"plain GET", get + "\r\nHost: example\r\n", false},
        {"usual handshake", handshake(get, "Upgrade", "websocket", "13", key_line), true},
        {"any path",
         handshake("GET /some/where?x=1 HTTP/1.1", "Upgrade", "websocket", "13", key_line), true},
        {"HTTP/1.0", handshake("GET / HTTP/1.0", "Upgrade", "websocket", "13", key_line), true},
        {"POST", handshake("POST / HTTP/1.1", "Upgrade", "websocket", "13", key_line), false},
        {"HEAD", handshake("HEAD / HTTP/1.1", "Upgrade", "websocket", "13", key_line), false},
        {"token list", handshake(get, "keep-alive, Upgrade", "websocket", "13", key_line), true},
        {"upgrade inside a word", handshake(get, "xupgradex", "websocket", "13", key_line), true},
        {"upper-case connection", handshake(get, "UPGRADE", "websocket", "13", key_line), true},
        {"no connection", handshake(get, "", "websocket", "13", key_line), false},
        {"connection without upgrade", handshake(get, "keep-alive", "websocket", "13", key_line),
         false},
        {"mixed-case upgrade", handshake(get, "Upgrade", "WebSocket", "13", key_line), true},
        {"upgrade list", handshake(get, "Upgrade", "websocket, h2c", "13", key_line), false},
        {"other protocol", handshake(get, "Upgrade", "h2c", "13", key_line), false},
        {"no upgrade", handshake(get, "Upgrade", "", "13", key_line), false},
        {"version 8", handshake(get, "Upgrade", "websocket", "8", key_line), false},
        {"no version", handshake(get, "Upgrade", "websocket", "", key_line), false},
        {"no key", handshake(get, "Upgrade", "websocket", "13", ""), false},
        {"empty key", handshake(get, "Upgrade", "websocket", "13", "Sec-WebSocket-Key:\r\n"), true},
        {"long key",
         handshake(get, "Upgrade", "websocket", "13",
                   "Sec-WebSocket-Key: " + std::string(40, 'k') + "\r\n"),
         true},
        {"lower-case header names",
         "GET / HTTP/1.1\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
         "sec-websocket-version: 13\r\nsec-websocket-key: abc\r\n",
         true},
    };
}

TEST(HttpAnswers, HandshakeDecision) {
    for (const auto& c : decision_cases()) {
        EXPECT_EQ(is_websocket_handshake(parse_request(c.head)), c.upgrades) << c.why;
    }
}

// The 101 answer, read back as a client reads it.
http::response<http::string_body> answer_to(const HttpRequest& req) {
    const std::string text = upgrade_answer(req);
    http::response_parser<http::string_body> parser;
    parser.skip(true);  // a 101 has no body
    beast::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    EXPECT_FALSE(ec) << ec.message();
    // A parser that merely ran out of input reports no error here, so the end of the header is
    // checked separately.
    EXPECT_TRUE(parser.is_header_done());
    return parser.release();
}

// Every request the decision upgrades gets a 101 with the accept value of the
// client's own key and nothing agreed beyond it.
TEST(HttpAnswers, EveryUpgradedRequestGetsTheRightAnswer) {
    for (const auto& c : decision_cases()) {
        if (!c.upgrades) continue;
        HttpRequest req = parse_request(c.head);
        auto res = answer_to(req);
        EXPECT_EQ(res.result(), http::status::switching_protocols) << c.why;
        // The expected value is computed from the key of the same request, which covers the rows
        // with an empty or odd key. That the computation itself is right is shown against the RFC
        // pair in AcceptValueFollowsTheKeyAsGiven.
        EXPECT_EQ(res[http::field::sec_websocket_accept],
                  websocket_accept_value(req[http::field::sec_websocket_key]))
            << c.why;
        // Header values are compared without regard to case here; TheAnswerOnTheWire pins the
        // exact spelling.
        EXPECT_TRUE(beast::iequals(res[http::field::upgrade], "websocket")) << c.why;
        EXPECT_TRUE(beast::iequals(res[http::field::connection], "upgrade")) << c.why;
    }
}

TEST(HttpAnswers, OffersOfSubprotocolsAndExtensionsAreNotTaken) {
    HttpRequest req = parse_request(handshake(get, "Upgrade", "websocket", "13", key_line) +
                                    "Sec-WebSocket-Protocol: chat, superchat\r\n"
                                    "Sec-WebSocket-Extensions: permessage-deflate; "
                                    "client_max_window_bits\r\n");
    auto res = answer_to(req);
    EXPECT_EQ(res[http::field::sec_websocket_accept], rfc_accept);
    // Leaving both headers out is how a server declines: naming a protocol or extension here would
    // commit it to use one.
    EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 0u);
    EXPECT_EQ(res.count(http::field::sec_websocket_extensions), 0u);
}

TEST(HttpAnswers, TheAnswerOnTheWire) {
    EXPECT_EQ(upgrade_answer(parse_request(handshake(get, "Upgrade", "websocket", "13", key_line))),
              std::string("HTTP/1.1 101 Switching Protocols\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: upgrade\r\n"
                          "Sec-WebSocket-Accept: ") +
                  rfc_accept + "\r\nServer: Tessaly\r\n\r\n");
}

TEST(HttpAnswers, AcceptValueFollowsTheKeyAsGiven) {
    EXPECT_EQ(websocket_accept_value(rfc_key), rfc_accept);
    // A key of unusual length still gets a value, and one that depends on the key.
    EXPECT_NE(websocket_accept_value(std::string(40, 'k')), websocket_accept_value(rfc_key));
}

TEST(HttpAnswers, StatusBody) {
    EXPECT_EQ(status_body(0, true), R"({"game":"Tessaly","players":0,"open":true})");
    EXPECT_EQ(status_body(12, false), R"({"game":"Tessaly","players":12,"open":false})");
}

// Serializes the header and body just as they would be sent, so the status test can compare plain
// strings.
std::string wire(const HttpResponse& res) {
    std::ostringstream out;
    out << res;
    return out.str();
}

struct ReplyCase {
    const char* why;
    std::string head;
    std::string expected;
};

TEST(HttpAnswers, StatusReplyOnTheWire) {
    const std::string body = R"({"game":"Tessaly","players":2,"open":false})";
    const std::string type = "Content-Type: application/json\r\n";
    // Ends with the blank line that closes the header, so it has to come last, directly before the
    // body.
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A Connection header appears only where the answer differs from the default of the HTTP
    // version: "close" for 1.1, "keep-alive" for 1.0. The reply repeats the request's version.
    // Method and path do not change the status, so POST /x gets 200 as well, and HEAD gets the
    // length of the body without the body.
    const std::vector<ReplyCase> cases = {
        {"HTTP/1.1 keeps the connection", "GET / HTTP/1.1\r\nHost: h\r\n",
         "HTTP/1.1 200 OK\r\n" + type + length + body},
        {"HTTP/1.1 asked to close", "GET / HTTP/1.1\r\nConnection: close\r\n",
         "HTTP/1.1 200 OK\r\n" + type + "Connection: close\r\n" + length + body},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n", "HTTP/1.0 200 OK\r\n" + type + length + body},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n",
         "HTTP/1.0 200 OK\r\n" + type + "Connection: keep-alive\r\n" + length + body},
        {"POST elsewhere", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\n" + type + length + body},
        {"HEAD announces the length only", "HEAD / HTTP/1.1\r\n",
         "HTTP/1.1 200 OK\r\n" + type + length},
    };
    for (const auto& c : cases) {
        HttpRequest req = parse_request(c.head);
        HttpResponse res = status_reply(req, 2, false);
        EXPECT_EQ(wire(res), c.expected) << c.why;
        // Checked on the message as well as in the text, since the two must agree on whether the
        // connection stays open.
        EXPECT_EQ(res.keep_alive(), req.keep_alive()) << c.why;
    }
}

}  // namespace
}  // namespace tessaly
