// The player's socket on a real loopback connection: the frames it writes,
// the answers to the client's control frames in their place among the texts,
// the messages it hands over one at a time, and its bounded closing.
#include "connection/player_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/metrics.hpp"
#include "support/frame_socket.hpp"

namespace tessaly {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using e2e::client_close;
using e2e::client_frame;
namespace op = e2e::opcode;

// The session's side: keeps what it is handed, and asks for more only when told.
struct Session : PlayerSocket::Reader {
    // The text is copied, so the tests can look at it after the call. Nothing here asks for the
    // next message; a test does that with read_next().
    void on_text(std::string_view text) override { texts.emplace_back(text); }
    void on_end() override { ended = true; }
    std::vector<std::string> texts;
    bool ended = false;
};

// Both ends live in one thread. The server's side moves only while ioc_ runs, and the client's
// calls block, so a test takes turns: the client sends, run() lets the socket work, then the
// client reads.
class PlayerSocketTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free one. The acceptor is already listening, so connect()
    // succeeds before accept() is called.
    PlayerSocketTest() : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}), client_(ioc_) {
        client_.connect(acceptor_.local_endpoint());
        // The short linger keeps the test of a client that reads nothing brief.
        socket_.emplace(acceptor_.accept(), std::chrono::seconds(1));
    }

    void start(std::string_view early = {}) { socket_->start(session_, early); }

    void run(std::chrono::milliseconds time = std::chrono::milliseconds(200)) {
        ioc_.run_for(time);
        // Once run_for has run out of work the context counts as stopped, and a later run would
        // return at once without this.
        ioc_.restart();
    }

    // Runs the socket, then reads exactly `size` bytes on the client's side.
    std::string received(std::size_t size) {
        run();
        std::string bytes(size, '\0');
        // Nothing drives ioc_ during this read, so the bytes must already be in the system's
        // buffers. If fewer than size were written, the test would hang here.
        net::read(client_, net::buffer(bytes));
        return bytes;
    }

    void client_sends(const std::string& bytes) { net::write(client_, net::buffer(bytes)); }

    // Declared first and so destroyed last, after the sockets that depend on it.
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::socket client_;
    std::shared_ptr<Session> session_ = std::make_shared<Session>();
    std::optional<PlayerSocket> socket_;
};

std::string frame_header(std::uint64_t size) {
    std::string h = "\x81";
    if (size < 126) return h + static_cast<char>(size);
    // The size is sent high byte first: 126 gives 81 7e 00 7e.
    if (size <= 0xFFFF)
        return h + '\x7e' + static_cast<char>(size >> 8) + static_cast<char>(size & 0xFF);
    h += '\x7f';
    // For 70000, which is 0x11170, the eight bytes are 00 00 00 00 00 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xFF);
    return h;
}

TEST_F(PlayerSocketTest, EachTextIsOneUnmaskedFrameWithTheShortestLength) {
    // The edges of the three length forms, and more texts than one gathered write takes.
    std::vector<std::size_t> sizes{0, 1, 125, 126, 127, 65535, 65536, 70000};
    for (int i = 0; i < 600; ++i) sizes.push_back(static_cast<std::size_t>(i % 40));
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The letter changes from text to text, so swapped or repeated bodies show up. A size of 0
        // still makes a frame, of its two header bytes alone.
        std::string body(sizes[i], static_cast<char>('a' + i % 26));
        expected += frame_header(body.size()) + body;
        socket_->send_text(make_text(std::move(body)));
    }
    socket_->flush();
    EXPECT_EQ(received(expected.size()), expected);
    EXPECT_EQ(socket_->unsent_bytes(), 0u);
}

TEST_F(PlayerSocketTest, ControlAnswersKeepTheirPlaceAndACloseEndsTheTexts) {
    const auto& counts = metrics::server_metrics();
    const auto texts_before = counts.messages_sent.value();
    const auto bytes_before = counts.bytes_sent.value();
    socket_->send_bytes(make_text("raw "));
    socket_->send_text(make_text("one"));
    socket_->flush();
    start();
    client_sends(client_frame(op::ping, "p") + client_close(1001) + client_frame(op::ping, "late"));
    run();
    EXPECT_TRUE(session_->ended);
    socket_->send_text(make_text("after the close"));
    socket_->flush();
    const std::string expected =
        "raw " + frame_header(3) + "one" + "\x8a\x01p" + "\x88\x02\x03\xe9";
    EXPECT_EQ(received(expected.size()), expected);
    EXPECT_EQ(client_.available(), 0u) << "nothing follows the Close";
    EXPECT_EQ(counts.bytes_sent.value() - bytes_before, expected.size());
    EXPECT_EQ(counts.messages_sent.value() - texts_before, 1u) << "texts only, not control frames";
}

TEST_F(PlayerSocketTest, AProtocolErrorIsAnsweredWithItsCode) {
    start();
    client_sends(client_frame(op::text, "bare", true, false));
    // 03 ea is 1002, the code for a protocol error. The text of the faulty frame is not handed
    // over.
    EXPECT_EQ(received(4), std::string("\x88\x02\x03\xea", 4));
    EXPECT_TRUE(session_->ended);
    EXPECT_TRUE(session_->texts.empty());
}

TEST_F(PlayerSocketTest, MessagesAreHandedOverOneAtATimeEarlyBytesFirst) {
    const std::string first = client_frame(op::text, "first");
    // The early bytes hold one whole message and the first three bytes of its twin. The rest
    // arrives over the network, so the socket has to join a frame from both sources.
    start(first + first.substr(0, 3));  // the next frame's start came with the handshake
    client_sends(first.substr(3) + client_frame(op::text, "third"));
    run();
    // The second message is complete by now too, but it is held back until read_next() asks for
    // it.
    ASSERT_EQ(session_->texts, std::vector<std::string>{"first"});
    socket_->read_next();
    run();
    ASSERT_EQ(session_->texts.size(), 2u);
    socket_->read_next();
    run();
    EXPECT_EQ(session_->texts, (std::vector<std::string>{"first", "first", "third"}));
    EXPECT_FALSE(session_->ended);
    client_.shutdown(tcp::socket::shutdown_send);
    // The end of the stream is reported in answer to a request as well, like a message.
    socket_->read_next();
    run();
    EXPECT_TRUE(session_->ended) << "the end of the stream ends the reading";
}

TEST_F(PlayerSocketTest, ClosingEndsOnTheClientsEndOfStream) {
    start();
    client_sends(client_close(1000));
    run(std::chrono::milliseconds(50));
    ASSERT_TRUE(session_->ended);
    // The Close answered: our side ends at once, the socket closes at the client's end.
    socket_->close();
    run(std::chrono::milliseconds(50));
    EXPECT_EQ(received(4), std::string("\x88\x02\x03\xe8", 4));
    std::array<char, 16> buffer;
    boost::system::error_code ec;
    // The end of file here shows that the server has shut its sending side, while its socket is
    // still open for reading.
    client_.read_some(net::buffer(buffer), ec);
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_TRUE(socket_->socket().is_open()) << "waits for the client's end";
    client_.shutdown(tcp::socket::shutdown_send);
    run(std::chrono::milliseconds(50));
    EXPECT_FALSE(socket_->socket().is_open());
}

TEST_F(PlayerSocketTest, AClientThatReadsNothingIsCutAtTheLinger) {
    start();
    client_.shutdown(tcp::socket::shutdown_send);  // the session closes at the end of the stream
    run(std::chrono::milliseconds(50));
    ASSERT_TRUE(session_->ended);
    const auto big = make_text(std::string(64 << 20, 'x'));
    socket_->send_text(big);
    socket_->send_text(make_text("behind"));
    socket_->flush();
    EXPECT_EQ(socket_->unsent_bytes(), 8u) << "only what waits behind the text being written";
    socket_->close();
    socket_->send_text(make_text("late"));
    EXPECT_EQ(socket_->unsent_bytes(), 8u) << "no texts after close()";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a backstop
    while (socket_->socket().is_open() && std::chrono::steady_clock::now() < until)
        run(std::chrono::milliseconds(50));
    EXPECT_FALSE(socket_->socket().is_open());
    EXPECT_EQ(socket_->unsent_bytes(), 0u) << "dropped";
}

// The Close the server sends: 0x88, the payload's length, the code, the reason.
std::string server_close(std::uint16_t code, const std::string& reason) {
    // For 1008 and "Griefing" the bytes before the reason are 88 0a 03 f0: the length 10 covers
    // the code and the eight letters.
    return std::string{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                       static_cast<char>(code & 0xFF)} +
           reason;
}

TEST_F(PlayerSocketTest, OurCloseFollowsTheTextsAndEndsReadingAtTheAnswer) {
    start();
    socket_->send_text(make_text("bye"));
    socket_->send_close(1008, "Griefing");
    // Queued after the Close, this text must not be sent.
    socket_->send_text(make_text("after the close"));
    socket_->flush();
    const std::string expected = frame_header(3) + "bye" + server_close(1008, "Griefing");
    EXPECT_EQ(received(expected.size()), expected);
    // What the client sent before reading our Close is not handed over.
    client_sends(client_frame(op::text, "late chat") + client_close(1000));
    run(std::chrono::milliseconds(50));
    EXPECT_TRUE(session_->texts.empty());
    EXPECT_TRUE(session_->ended);
    socket_->close();
    run(std::chrono::milliseconds(50));
    // If nothing has arrived, the read fails with would_block instead of hanging the test.
    client_.non_blocking(true);
    std::array<char, 16> buffer;
    boost::system::error_code ec;
    client_.read_some(net::buffer(buffer), ec);
    EXPECT_EQ(ec, net::error::eof) << "no second Close in answer to the client's";
}

TEST_F(PlayerSocketTest, TheReasonIsCutAtACharacterWithinTheControlLimit) {
    struct Case {
        std::string reason, sent;
    };
    std::string threes;
    for (int i = 0; i < 42; ++i) threes += "\u20ac";  // 126 bytes: the 42nd does not fit
    // A control frame holds 125 bytes, two of them for the code, which leaves 123 for the reason.
    // 41 characters of three bytes fill that exactly. With an "a" in front only 40 fit, 121 bytes
    // in all, since one more would make 124.
    const Case cases[] = {
        {std::string(123, 'a'), std::string(123, 'a')},
        {std::string(200, 'a'), std::string(123, 'a')},
        {threes, threes.substr(0, 123)},
        {"a" + threes, "a" + threes.substr(0, 120)},
        {"ok\xff", "ok"},  // not UTF-8: what goes before the fault
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.size());
        // Each case needs a connection of its own, as a connection carries one Close.
        tcp::socket client(ioc_);
        client.connect(acceptor_.local_endpoint());
        PlayerSocket socket(acceptor_.accept());
        // ioc_ is not run in this loop, so the Close has to leave within the call itself for the
        // read below to return.
        socket.send_close(1001, c.reason);
        const std::string expected = server_close(1001, c.sent);
        std::string bytes(expected.size(), '\0');
        net::read(client, net::buffer(bytes));
        EXPECT_EQ(bytes, expected);
        EXPECT_LE(bytes.size(), 2 + max_control_payload);
    }
}

TEST_F(PlayerSocketTest, AClientThatDoesNotAnswerOurCloseIsCutAfterTheWait) {
    start();
    socket_->send_close(1001, "Server stopping", std::chrono::milliseconds(100));
    run(std::chrono::milliseconds(50));
    EXPECT_FALSE(session_->ended) << "waits for the answer";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a backstop
    while (!session_->ended && std::chrono::steady_clock::now() < until)
        run(std::chrono::milliseconds(50));
    EXPECT_TRUE(session_->ended);
    EXPECT_FALSE(socket_->socket().is_open());
}

TEST_F(PlayerSocketTest, PongsCountAgainstTheBoundToo) {
    // Empty pings from a client that never reads: each pong is two bytes.
    const auto& slow_readers =
        metrics::server_metrics()
            .ended_connections[static_cast<std::size_t>(metrics::EndCause::slow_reader)];
    const auto cut_before = slow_readers.value();
    socket_->socket().set_option(net::socket_base::send_buffer_size(4096));
    client_.set_option(net::socket_base::receive_buffer_size(4096));
    start();
    std::string pings;
    for (int i = 0; i < 10'000; ++i) pings += client_frame(op::ping, "");
    client_.non_blocking(true);
    std::size_t sent = 0;
    constexpr std::size_t most = 4'000'000 * 6;
    boost::system::error_code ec;
    while (sent < most && socket_->socket().is_open()) {
        sent += client_.write_some(net::buffer(pings), ec);
        if (ec && ec != net::error::would_block) break;
        ioc_.restart();
        ioc_.poll();
    }
    EXPECT_FALSE(socket_->socket().is_open())
        << "still answering after " << sent / 6 << " pings (last write: " << ec.message() << ")";
    EXPECT_LT(sent / 6 * 2, max_waiting_bytes)
        << "each waiting frame counts more than its two bytes";
    EXPECT_TRUE(session_->ended);
    EXPECT_EQ(slow_readers.value() - cut_before, 1u);
}

}  // namespace
}  // namespace tessaly
