// One simulated player, on one of the tool's event loops: it connects, joins, then sends
// on its schedule and reads everything the server sends, with one read always
// outstanding so that it never falls behind the snapshots.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "options.hpp"
#include "run_metrics.hpp"

namespace tessaly::load {

class SimPlayer : public std::enable_shared_from_this<SimPlayer> {
public:
    // `options` and `metrics` must outlive the player.
    SimPlayer(boost::asio::io_context& ioc, const LoadOptions& options, RunMetrics& metrics,
              unsigned index);

    // Connects to one of the endpoints and plays until stop() or the connection ends.
    void start(boost::asio::ip::tcp::resolver::results_type endpoints);
    // Ends the player by closing its socket; what fails afterwards is not counted.
    void stop();

private:
    enum class Phase { connecting, handshaking, joining, playing, denied, closed };
    enum Activity { pos, ping, set, chat, activity_count };

    void do_connect(const boost::asio::ip::tcp::resolver::results_type& endpoints);
    void on_connect(boost::beast::error_code ec);
    void on_handshake(boost::beast::error_code ec);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void handle(std::string_view text);
    void on_welcome();
    void on_snap();
    void on_pong(std::string_view text);
    void on_set(std::string_view text);
    // Adds what the socket received since the last call to the run's count.
    void count_wire_bytes();

    void schedule_first();
    void do_wait();
    void on_timer(boost::beast::error_code ec);
    void send_activity(Activity a);
    void send(std::string text);
    void do_write();
    void on_write(boost::beast::error_code ec, std::size_t bytes);

    // Counts how the connection ended (once) and closes it.
    void fail(const char* what, boost::beast::error_code ec);
    void close();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    boost::asio::steady_timer timer_;
    std::deque<std::string> queue_;  // front is being written

    const LoadOptions& options_;
    RunMetrics& metrics_;
    const unsigned index_;
    Phase phase_ = Phase::connecting;
    bool stopping_ = false;
    std::int64_t connect_start_us_ = 0;
    std::int64_t playing_since_us_ = 0;
    std::int64_t last_snap_us_ = -1;
    std::array<std::int64_t, activity_count> period_us_{};  // 0: not sent
    std::array<std::int64_t, activity_count> due_us_{};
    std::uint64_t sets_sent_ = 0;
    std::uint64_t chats_sent_ = 0;
    std::uint64_t wire_bytes_counted_ = 0;
};

}  // namespace tessaly::load
