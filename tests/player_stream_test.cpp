// The player's stream on a real loopback connection: the frames it writes,
// their order beside the WebSocket layer's own bytes, and what a Close ends.
#include "connection/player_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The client blocks and the stream works only while ioc_ runs, both in one thread. A test
// therefore queues its writes, runs the context for a while and then reads what has arrived.
class PlayerStreamTest : public ::testing::Test {
protected:
    PlayerStreamTest() : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}), client_(ioc_) {
        client_.connect(acceptor_.local_endpoint());
        stream_.emplace(boost::beast::tcp_stream(acceptor_.accept()));
        // A plain int is enough of an owner here; the fixture keeps it alive for the whole test.
        stream_->set_owner(owner_);
    }

    // Runs the writes, then reads exactly `size` bytes on the client's side.
    std::string received(std::size_t size) {
        ioc_.run_for(std::chrono::milliseconds(200));
        // Without this the next run would return at once if the context had run out of work.
        ioc_.restart();
        std::string bytes(size, '\0');
        // This blocks until size bytes are there, and nothing more is written meanwhile: what a
        // test expects has to fit in the system's buffers.
        net::read(client_, net::buffer(bytes));
        return bytes;
    }

    std::size_t available() { return client_.available(); }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::socket client_;
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    // Declared last, so it is destroyed first, while its owner and the context still exist.
    std::optional<PlayerStream> stream_;
};

std::string frame_header(std::uint64_t size) {
    std::string h = "\x81";
    if (size < 126) return h + static_cast<char>(size);
    if (size <= 0xFFFF)
        return h + '\x7e' + static_cast<char>(size >> 8) + static_cast<char>(size & 0xFF);
    h += '\x7f';
    // High byte first: 65536 gives 00 00 00 00 00 01 00 00 after the 7f.
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xFF);
    return h;
}

TEST_F(PlayerStreamTest, EachTextIsOneUnmaskedFrameWithTheShortestLength) {
    // The edges of the three length forms, and more texts than one gathered write takes.
    std::vector<std::size_t> sizes{0, 1, 125, 126, 127, 65535, 65536, 70000};
    for (int i = 0; i < 40; ++i) sizes.push_back(static_cast<std::size_t>(i));
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string body(sizes[i], static_cast<char>('a' + i % 26));
        // The expected bytes are taken before the body is moved away below.
        expected += frame_header(body.size()) + body;
        stream_->send_text(make_text(std::move(body)));
    }
    stream_->flush();
    EXPECT_EQ(received(expected.size()), expected);
    // Nothing may remain counted as waiting once all is written.
    EXPECT_EQ(stream_->unsent_bytes(), 0u);
}

TEST_F(PlayerStreamTest, TheLayersBytesKeepTheirPlaceAndItsCloseEndsTheTexts) {
    stream_->send_text(make_text("one"));
    stream_->flush();
    bool written = false;
    // A Close with code 1000 (03 e8). It must stay alive until the write completes, as the buffer
    // only refers to it.
    const std::string close_frame("\x88\x02\x03\xe8", 4);
    // Bytes written this way go out as they are, without a text header, but in line behind the
    // text queued before them. The stream has to notice that they are a Close, because the text
    // that follows must be dropped.
    net::async_write(*stream_, net::buffer(close_frame),
                     [&](boost::beast::error_code ec, std::size_t n) {
                         EXPECT_FALSE(ec);
                         // The layer must be told that its own bytes were written, without the
                         // stream's texts.
                         EXPECT_EQ(n, close_frame.size());
                         written = true;
                     });
    stream_->send_text(make_text("after the close"));
    stream_->flush();
    const std::string expected = frame_header(3) + "one" + close_frame;
    EXPECT_EQ(received(expected.size()), expected);
    EXPECT_TRUE(written);
    EXPECT_EQ(available(), 0u) << "nothing follows the Close";
}

TEST_F(PlayerStreamTest, WaitingForTheWritesEndsWhenTheyAreOutOrAtTheLimit) {
    // Nothing queued: at once.
    boost::beast::error_code first = net::error::fault;
    // The limit of five seconds is far beyond the 100ms of the run, so a success can only mean
    // that nothing was left to write.
    stream_->async_wait_written(std::chrono::seconds(5),
                                [&](boost::beast::error_code ec) { first = ec; });
    ioc_.run_for(std::chrono::milliseconds(100));
    ioc_.restart();
    EXPECT_FALSE(first);

    // The client reads nothing: the socket's buffers fill and the limit ends the wait.
    const auto big = make_text(std::string(64 << 20, 'x'));
    stream_->send_text(big);
    stream_->send_text(make_text("behind"));
    stream_->flush();
    // Two bytes of header and six of "behind".
    EXPECT_EQ(stream_->unsent_bytes(), 8u) << "only what waits behind the text being written";
    boost::beast::error_code second;
    bool done = false;
    stream_->async_wait_written(std::chrono::milliseconds(200), [&](boost::beast::error_code ec) {
        second = ec;
        done = true;
    });
    // The wait should end after 200ms; two seconds leave room for a slow machine without letting a
    // lost handler hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done && std::chrono::steady_clock::now() < until)
        ioc_.run_one_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(done);
    EXPECT_EQ(second, net::error::timed_out);

    // Abandoned, the stream takes no more texts.
    stream_->abandon();
    stream_->send_text(make_text("late"));
    // The text that was waiting is gone as well: the count falls from 8 to 0.
    EXPECT_EQ(stream_->unsent_bytes(), 0u);
}

TEST_F(PlayerStreamTest, TheLayersPongsCountAgainstTheBoundToo) {
    // The answers to empty pings from a client that never reads: two bytes
    // each, written as the layer writes them.
    const std::string pong("\x8a\x00", 2);
    // Small socket buffers: the queue, not the system, takes most of them.
    stream_->socket().set_option(net::socket_base::send_buffer_size(4096));
    client_.set_option(net::socket_base::receive_buffer_size(4096));
    boost::beast::error_code last;
    int answered = 0;
    constexpr int most = 4'000'000;
    // Each round writes one pong and lets ready handlers run. A success leaves last clear and the
    // loop goes on until a write is refused.
    for (; answered < most && !last; ++answered) {
        net::async_write(*stream_, net::buffer(pong),
                         [&](boost::beast::error_code ec, std::size_t) { last = ec; });
        // poll() leaves the context stopped when no work remains, so each round has to restart it.
        ioc_.restart();
        ioc_.poll();
    }
    EXPECT_EQ(last, net::error::broken_pipe) << "still queueing after " << answered << " pongs";
    // The refusal comes before the pongs' own bytes reach the bound, so each must be charged for
    // more than those two.
    EXPECT_LT(static_cast<std::size_t>(answered) * pong.size(), max_waiting_bytes)
        << "each waiting frame counts more than its two bytes";
    stream_->send_text(make_text("late"));
    EXPECT_EQ(stream_->unsent_bytes(), 0u) << "abandoned";
}

TEST_F(PlayerStreamTest, BytesReadBeforeTheHandOverAreReadFirst) {
    stream_->set_early_bytes("early ");
    // These bytes may reach the socket before the read begins, and must still come second.
    net::write(client_, net::buffer(std::string("late")));
    // Ten bytes are the six of "early " and the four of "late", so async_read needs both sources
    // to finish.
    std::string got(10, '\0');
    boost::beast::error_code result = net::error::fault;
    net::async_read(*stream_, net::buffer(got),
                    [&](boost::beast::error_code ec, std::size_t) { result = ec; });
    ioc_.run_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(result);
    EXPECT_EQ(got, "early late");
}

}  // namespace
}  // namespace tessaly
