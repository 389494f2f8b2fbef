// Hand-written WebSocket frames from a joined player: each broken or unusual
// frame has one defined outcome (the connection goes on, or it closes and the
// player's leave runs), and the server keeps serving everybody else.
#include <gtest/gtest.h>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// The WebSocket layer's default limit on one message.
constexpr std::size_t message_limit = 16u << 20;

std::string chat_json(const std::string& msg) {
    return R"({"t":"chat","msg":")" + msg + "\"}";
}

enum class Outcome { goes_on, closes };

struct FrameCase {
    std::string label;
    std::string bytes;  // sent after the join
    Outcome outcome;
    std::optional<unsigned> close_code = {};  // the Close the layer answers with
    std::optional<std::string> pong = {};     // a control pong it must answer with
    std::optional<std::string> chat = {};     // a chat line the others must see
};

std::vector<FrameCase> frame_cases() {
    using namespace opcode;
    std::string padded = chat_json("at the limit");
    padded.resize(message_limit, ' ');  // white space after the object is allowed
    return {
        {"invalid UTF-8 in a text frame", client_frame(text, chat_json("\xC3\x28")),
         Outcome::closes, 1007},
        {"fragments with a ping between them",
         client_frame(text, R"({"t":"chat",)", false) + client_frame(ping, "p1") +
             client_frame(continuation, R"("msg":"in pieces"})"),
         Outcome::goes_on,
         {},
         "p1",
         "in pieces"},
        {"a Close in the middle of a fragmented message",
         client_frame(text, R"({"t":"chat",)", false) + client_close(1000), Outcome::closes, 1000},
        {"a frame announcing 2^63 bytes", client_frame_head(text, 1ull << 63), Outcome::closes,
         1009},
        {"a binary message", client_frame(binary, std::string("\x00\x01{}", 4)), Outcome::goes_on},
        {"an unmasked frame", client_frame(text, chat_json("bare"), true, false), Outcome::closes,
         1002},
        {"a message one byte above the limit",
         client_frame(text, std::string(message_limit + 1, ' ')), Outcome::closes, 1009},
        {"a message exactly at the limit",
         client_frame(text, padded),
         Outcome::goes_on,
         {},
         {},
         "at the limit"},
    };
}

TEST(ReliabilityFrames, EachFrameHasItsOutcomeAndOthersAreStillServed) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    WsClient watcher(server.port());
    ASSERT_EQ(type_of(watcher.join("Watcher")), "welcome");

    std::uint32_t pid = 0;
    for (const auto& c : frame_cases()) {
        SCOPED_TRACE(c.label);
        ++pid;
        const std::string name = "Raw" + std::to_string(pid);
        FrameSocket raw(server.port());
        ASSERT_TRUE(raw.upgrade());
        ASSERT_EQ(type_of(raw.join(name)), "welcome");
        ASSERT_EQ(type_of(watcher.next_game()), "pjoin");

        // Past the limit the server stops reading; the rest of the frame may not go out.
        raw.send(c.bytes, 10s);
        if (c.pong) {
            std::optional<Frame> f;
            do f = raw.read_frame();
            while (f && f->opcode != opcode::pong);
            ASSERT_TRUE(f) << "no pong for the interleaved ping";
            EXPECT_EQ(f->payload, *c.pong);
        }
        if (c.chat) {
            auto line = watcher.next_of("chat", backstop);
            ASSERT_TRUE(line);
            auto v = parse(*line);
            EXPECT_EQ(v->at("msg").as_string(), *c.chat);
            EXPECT_EQ(v->at("pid").as_int64(), static_cast<std::int64_t>(pid));
        }

        const std::string leave_line =
            "[-] Player " + name + " (" + std::to_string(pid) + ") disconnected";
        if (c.outcome == Outcome::goes_on) {
            raw.send(client_frame(opcode::text, R"({"t":"ping","ts":7})"));
            EXPECT_EQ(raw.next_of("pong"), R"({"t":"pong","ts":7.0})") << "the connection goes on";
            raw.close();
        } else {
            EXPECT_TRUE(raw.wait_closed(backstop)) << "the server did not end its side";
            EXPECT_EQ(raw.close_code(), c.close_code);
            raw.close();  // as a client does once the server has ended its side
        }
        EXPECT_EQ(watcher.next_game(5s), R"({"t":"pleave","pid":)" + std::to_string(pid) + "}");
        EXPECT_TRUE(server.wait_for_line(Stream::out, leave_line, backstop));
    }

    WsClient late(server.port());
    EXPECT_EQ(type_of(late.join("Late")), "welcome");
    EXPECT_EQ(late.next_of("snap").has_value(), true) << "the ticker still runs";
    EXPECT_TRUE(watcher.sync()) << "the first player was never disturbed";
}

// A client that breaks the protocol, or starts the closing handshake, and
// then keeps its socket open must not keep its player in the game: its name
// would stay "already playing" and the others would never see it leave.
TEST(ReliabilityFrames, AClientHoldingItsSocketAfterTheCloseStillLeaves) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    WsClient watcher(server.port());
    ASSERT_EQ(type_of(watcher.join("Watcher")), "welcome");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invalid UTF-8", client_frame(opcode::text, chat_json("\xC3\x28"))},
        {"a Close frame", client_close(1000)},
    };
    std::uint32_t pid = 0;
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        ++pid;
        FrameSocket raw(server.port());
        ASSERT_TRUE(raw.upgrade());
        ASSERT_EQ(type_of(raw.join("Holder" + std::to_string(pid))), "welcome");
        ASSERT_EQ(type_of(watcher.next_game()), "pjoin");
        raw.send(bytes);
        EXPECT_TRUE(raw.wait_closed(backstop)) << "the server did not end its side";
        const std::string pleave = R"({"t":"pleave","pid":)" + std::to_string(pid) + "}";
        const auto seen = watcher.next_game(10s);
        EXPECT_EQ(seen, pleave) << "the player stays in the game while the client holds the socket";
        raw.close();
        if (seen != pleave) watcher.next_of("pleave", 5s);  // the next case starts clean
    }
}

// A client need not wait for the 101 before its first frames: what arrives in
// the same read as the handshake is the start of the WebSocket stream.
TEST(ReliabilityFrames, FramesSentWithTheUpgradeRequestAreAnswered) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    FrameSocket raw(server.port());
    ASSERT_TRUE(raw.send(
        handshake_request() + client_frame(opcode::text, R"({"t":"join","name":"Early"})") +
        client_frame(opcode::text, R"({"t":"ping","ts":5})") + client_frame(opcode::ping, "c1")));
    auto head = raw.read_until("\r\n\r\n");
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101")) << head.value_or("(nothing)");
    std::vector<std::string> texts;
    std::optional<std::string> control_pong;
    while (texts.size() < 2 || !control_pong) {
        auto f = raw.read_frame(backstop);
        ASSERT_TRUE(f) << "answered so far: " << texts.size() << " texts";
        if (f->opcode == opcode::text) texts.push_back(f->payload);
        if (f->opcode == opcode::pong) control_pong = f->payload;
    }
    EXPECT_EQ(type_of(texts[0]), "welcome");
    EXPECT_EQ(texts[1], R"({"t":"pong","ts":5.0})");
    EXPECT_EQ(control_pong, "c1");
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[+] Player Early (0) connected"));
}

// A Close carries a status code an endpoint may send, or none; any other is a
// protocol error and is answered as one, never echoed.
TEST(ReliabilityFrames, ACloseIsAnsweredWithItsCodeOrAProtocolError) {
    ServerProcess server{{.config = R"({"seed":42,"world":""})"}};
    struct Case {
        std::optional<unsigned> code;  // nothing: a Close without a body
        unsigned answer;
    };
    const Case cases[] = {
        {std::nullopt, 1000},
        {1000, 1000},
        {1001, 1001},
        {1002, 1002},
        {1003, 1003},
        {1007, 1007},
        {1013, 1013},
        {1014, 1014},
        {3000, 3000},
        {4999, 4999},
        // Reserved, meant for no frame, or beyond the registry's range.
        {0, 1002},
        {999, 1002},
        {1004, 1002},
        {1005, 1002},
        {1006, 1002},
        {1015, 1002},
        {1016, 1002},
        {2999, 1002},
        {5000, 1002},
        {65535, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code ? std::to_string(*c.code) : "no code");
        FrameSocket raw(server.port());
        ASSERT_TRUE(raw.upgrade());
        raw.send(c.code ? client_close(*c.code) : client_frame(opcode::close, ""));
        EXPECT_TRUE(raw.wait_closed(backstop)) << "the server did not end its side";
        EXPECT_EQ(raw.close_code(), c.answer);
    }
    WsClient late(server.port());
    EXPECT_EQ(type_of(late.join("Late")), "welcome");
}

}  // namespace
}  // namespace tessaly::e2e
