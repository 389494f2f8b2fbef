// permessage-deflate on the wire, with hand-written frames and zlib as the
// client's own: who agrees it, that one broadcast reaches a compressed and a
// plain player as the same text, that compressed client messages are read,
// and that a compressed bomb ends only its own connection, with 1009.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/deflate_peer.hpp"
#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/server_process.hpp"

namespace tessaly::e2e {
namespace {

constexpr std::string_view offer =
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
constexpr std::string_view agreed =
    "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
    "client_no_context_takeover\r\n";
const std::string& tail = deflate_tail;
using Clock = std::chrono::steady_clock;

Millis left(Clock::time_point deadline) {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

std::string msg_of(const std::string& text) {
    const auto value = parse(text);
    if (!value || !value->is_object() || !value->as_object().contains("msg")) return "";
    const auto& msg = value->as_object().at("msg");
    return msg.is_string() ? std::string(msg.as_string()) : "";
}

std::string deflate_text(std::string_view text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out - tail.size());  // the tail is left off on the wire
    deflateEnd(&z);
    return out;
}

std::string compressed_client_frame(std::string_view text) {
    std::string frame = client_frame(opcode::text, deflate_text(text));
    frame[0] = static_cast<char>(frame[0] | 0x40);
    return frame;
}

// A text message as the client sees it, with whether it came compressed.
struct Received {
    std::string text;
    bool compressed = false;
};

std::optional<Received> next_message(FrameSocket& socket, Millis timeout = 3s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto frame = socket.read_frame(left(deadline));
        if (!frame) return std::nullopt;
        if (frame->opcode != opcode::text) continue;
        EXPECT_TRUE(frame->fin) << "the server does not fragment";
        if (!frame->compressed) return Received{frame->payload, false};
        auto text = inflate_from_server(frame->payload);
        EXPECT_TRUE(text) << "a compressed frame that does not inflate on its own";
        if (!text) return std::nullopt;
        return Received{*text, true};
    }
}

std::optional<Received> next_of(FrameSocket& socket, std::string_view type,
                                Millis timeout = backstop) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto message = next_message(socket, left(deadline));
        if (!message || type_of(message->text) == type) return message;
    }
}

void join(FrameSocket& socket, const std::string& name) {
    ASSERT_TRUE(socket.send(client_frame(opcode::text, R"({"t":"join","name":")" + name + "\"}")));
    ASSERT_TRUE(next_of(socket, "welcome")) << name;
}

const std::string long_chat(150, 'z');  // long enough to be worth compressing

TEST(Compression, OneBroadcastReachesCompressedAndPlainPlayersAsTheSameText) {
    ServerProcess server({.config = R"({"world":"","compression":true})"});
    FrameSocket deflating(server.port()), plain(server.port()), declined(server.port());
    ASSERT_TRUE(deflating.upgrade(backstop, offer));
    EXPECT_NE(deflating.upgrade_answer().find(agreed), std::string::npos)
        << deflating.upgrade_answer();
    ASSERT_TRUE(plain.upgrade());
    EXPECT_EQ(plain.upgrade_answer().find("Sec-WebSocket-Extensions"), std::string::npos)
        << plain.upgrade_answer();
    // An offer the server cannot honour: the plain connection, not a failed handshake.
    ASSERT_TRUE(declined.upgrade(
        backstop, "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=9\r\n"));
    EXPECT_EQ(declined.upgrade_answer().find("Sec-WebSocket-Extensions"), std::string::npos);
    join(deflating, "Deflating");
    join(plain, "Plain");
    join(declined, "Declined");
    FrameSocket fourth(server.port()), fifth(server.port());
    for (auto* extra : {&fourth, &fifth}) {
        ASSERT_TRUE(extra->upgrade());
        join(*extra, extra == &fourth ? "Fourth" : "Fifth");
    }

    // A position only the deflating player has, so that a snap naming it is
    // one from after the move; a snap of five players is long enough to compress.
    ASSERT_TRUE(deflating.send(compressed_client_frame(
        R"({"t":"pos","d":"over","x":1234.5,"y":70,"z":-42.25,"yw":0.5,"pt":0})")));
    auto moved = [](FrameSocket& socket) -> std::optional<Received> {
        const auto deadline = Clock::now() + 5s;
        for (;;) {
            auto snap = next_of(socket, "snap", left(deadline));
            if (!snap || snap->text.find("1234.5") != std::string::npos) return snap;
        }
    };
    const auto compressed_snap = moved(deflating);
    const auto plain_snap = moved(plain);
    ASSERT_TRUE(compressed_snap && plain_snap);
    EXPECT_TRUE(compressed_snap->compressed) << compressed_snap->text;
    EXPECT_FALSE(plain_snap->compressed);
    EXPECT_EQ(compressed_snap->text, plain_snap->text) << "both are the snap of the same tick";

    // A compressed chat is read, and relayed to each in its own form.
    ASSERT_TRUE(
        deflating.send(compressed_client_frame(R"({"t":"chat","msg":")" + long_chat + "\"}")));
    for (FrameSocket* socket : {&deflating, &plain, &declined}) {
        const auto chat = next_of(*socket, "chat");
        ASSERT_TRUE(chat);
        EXPECT_EQ(msg_of(chat->text), long_chat);
        EXPECT_EQ(chat->compressed, socket == &deflating);
    }
    // Short texts go plain even to a compressed connection.
    ASSERT_TRUE(deflating.send(client_frame(opcode::text, R"({"t":"ping","ts":7})")));
    const auto pong = next_of(deflating, "pong");
    ASSERT_TRUE(pong);
    EXPECT_FALSE(pong->compressed);
}

TEST(Compression, ABombEndsOnlyItsConnectionWith1009) {
    ServerProcess server({.config = R"({"world":"","compression":true})"});
    FrameSocket bomber(server.port()), other(server.port());
    ASSERT_TRUE(bomber.upgrade(backstop, offer));
    ASSERT_TRUE(other.upgrade(backstop, offer));
    join(bomber, "Bomber");
    join(other, "Other");
    // 17 MiB of white space after a chat, some 17 KiB on the wire: past the
    // 16 MiB limit only once inflated.
    std::string bomb = R"({"t":"chat","msg":"boom"})";
    bomb.resize(17u << 20, ' ');
    const std::string frame = compressed_client_frame(bomb);
    ASSERT_LT(frame.size(), 64u << 10);
    ASSERT_TRUE(bomber.send(frame));
    EXPECT_TRUE(bomber.wait_closed(backstop));
    EXPECT_EQ(bomber.close_code(), 1009u);
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[-] Player Bomber (0) disconnected"))
        << server.transcript();

    ASSERT_TRUE(other.send(compressed_client_frame(R"({"t":"chat","msg":")" + long_chat + "\"}")));
    const auto chat = next_of(other, "chat");
    ASSERT_TRUE(chat) << "the server serves the others";
    EXPECT_TRUE(chat->compressed);
}

TEST(Compression, WithoutTheKeyNothingIsAgreedAndACompressedFrameIsAnError) {
    ServerProcess server({.config = R"({"world":""})"});
    FrameSocket socket(server.port());
    ASSERT_TRUE(socket.upgrade(backstop, offer));
    EXPECT_EQ(socket.upgrade_answer().find("Sec-WebSocket-Extensions"), std::string::npos)
        << socket.upgrade_answer();
    join(socket, "Plain");
    ASSERT_TRUE(socket.send(compressed_client_frame(R"({"t":"chat","msg":")" + long_chat + "\"}")));
    EXPECT_TRUE(socket.wait_closed());
    EXPECT_EQ(socket.close_code(), 1002u);
}

}  // namespace
}  // namespace tessaly::e2e
