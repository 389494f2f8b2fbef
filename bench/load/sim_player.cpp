#include "sim_player.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cmath>

#include "client_texts.hpp"
#include "probe.hpp"
#include "socket_bytes.hpp"
#include "wire_peek.hpp"

namespace tessaly::load {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto connect_timeout = std::chrono::seconds(5);  // the failure texts name both
constexpr auto handshake_timeout = std::chrono::seconds(5);
constexpr std::size_t max_queued = 256;         // a server that stops reading costs bounded memory
constexpr std::size_t max_message = 64u << 20;  // a welcome carries every edit of the world
constexpr std::int64_t tick_us = 100'000;       // the server's snapshot period
constexpr std::int32_t set_height = 64;         // marks the tool's own edits
constexpr std::uint16_t set_block = 1;

std::string host_header(const WsUrl& u) {
    // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart
    // from the port's: "::1" and "8080" give "[::1]:8080".
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + u.port;
}

// Spreads each player's first message of a kind over one period, so that a
// batch of players started together does not send in lockstep.
std::int64_t spread(unsigned index, unsigned activity, std::int64_t period) {
    // A fixed hash, so a run with the same options repeats the same offsets. Player 1, activity 0
    // gives 427799; with a period of 100000 us its first message is due 27799 us after the
    // welcome. The period must not be 0, which schedule_first checks.
    const std::uint64_t h = (std::uint64_t{index} * 2654435761u + activity * 40503u) % 1000003u;
    return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(period));
}

std::int64_t period_of(double hz) {
    // 10 Hz gives 100000 us and 3 Hz gives 333333 us. The lower bound of 1 keeps a very high rate
    // from rounding to 0, which would mean that nothing is sent.
    return hz > 0 ? std::max<std::int64_t>(1, std::llround(1e6 / hz)) : 0;
}

}  // namespace

SimPlayer::SimPlayer(net::io_context& ioc, const LoadOptions& options, RunMetrics& metrics,
                     unsigned index)
    : ws_(ioc.get_executor()),
      timer_(ws_.get_executor()),
      options_(options),
      metrics_(metrics),
      index_(index) {
    period_us_[pos] = period_of(options.pos_hz);
    period_us_[ping] = period_of(options.ping_hz);
    period_us_[set] = period_of(options.set_hz);
    period_us_[chat] = period_of(options.chat_hz);
}

void SimPlayer::start(tcp::resolver::results_type endpoints) {
    net::dispatch(ws_.get_executor(),
                  [self = shared_from_this(), endpoints = std::move(endpoints)] {
                      self->do_connect(endpoints);
                  });
}

void SimPlayer::stop() {
    // Posted to the player's own loop because the phase and the flag are plain members. The flag
    // is set before closing, so that the errors the close provokes are not counted as a lost
    // connection.
    net::post(ws_.get_executor(), [self = shared_from_this()] {
        self->stopping_ = true;
        self->close();
    });
}

void SimPlayer::do_connect(const tcp::resolver::results_type& endpoints) {
    // A stop() handled before this start ends here, and the player is not counted as started.
    if (stopping_) return;
    metrics_.started.fetch_add(1, std::memory_order_relaxed);
    // Both the upgrade and the welcome latency count from here, so they include the TCP connect.
    connect_start_us_ = metrics_.now_us();
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(connect_timeout);
    tcp_layer.async_connect(
        endpoints, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
            self->on_connect(ec);
        });
}

void SimPlayer::on_connect(beast::error_code ec) {
    if (ec) return fail("connect", ec);
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_never();  // the WebSocket layer keeps its own time from here
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);  // pings must not wait behind positions
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "tessaly-bench");
    }));
    ws_.read_message_max(max_message);
    if (options_.compression) {
        websocket::permessage_deflate deflate;
        deflate.client_enable = true;
        ws_.set_option(deflate);
    }
    phase_ = Phase::handshaking;
    ws_.async_handshake(host_header(options_.endpoint), options_.endpoint.target,
                        beast::bind_front_handler(&SimPlayer::on_handshake, shared_from_this()));
}

void SimPlayer::on_handshake(beast::error_code ec) {
    if (ec) return fail("handshake", ec);
    metrics_.connected.fetch_add(1, std::memory_order_relaxed);
    metrics_.upgrade.record(static_cast<std::uint64_t>(metrics_.now_us() - connect_start_us_));
    ws_.text(true);
    phase_ = Phase::joining;
    // This starts a write and returns, so the first read is pending at the same time. Beast allows
    // one read and one write to overlap, but not two of the same sort.
    send(join_text(player_name(options_, index_), options_.password));
    do_read();
}

void SimPlayer::do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&SimPlayer::on_read, shared_from_this()));
}

void SimPlayer::on_read(beast::error_code ec, std::size_t) {
    if (ec) return fail("read", ec);
    const auto data = buffer_.cdata();
    // The view points into the buffer, so handle() and what it calls must be done with the text
    // before the consume below.
    handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
    // Without this the next message would be appended to the present one.
    buffer_.consume(buffer_.size());
    do_read();
}

void SimPlayer::handle(std::string_view text) {
    const Kind kind = kind_of(message_tag(text));
    // Counted in every phase and outside the measuring window too, unlike most latencies.
    metrics_.received(kind, text.size());
    switch (kind) {
        case Kind::welcome:
            return on_welcome();
        case Kind::deny:
            // Just the first deny before a welcome counts, which keeps the outcomes apart. Reading
            // goes on afterwards, and the end of the connection then finds the denied phase and
            // adds no failure.
            if (phase_ == Phase::joining) {
                phase_ = Phase::denied;
                metrics_.denied.fetch_add(1, std::memory_order_relaxed);
                metrics_.note_deny(deny_text(text).value_or("(deny without a text)"));
            }
            return;
        case Kind::snap:
            return on_snap();
        case Kind::pong:
            return on_pong(text);
        case Kind::set:
            return on_set(text);
        default:
            return;
    }
}

void SimPlayer::on_welcome() {
    // A repeated welcome must not get through: it would count the player twice and start a second
    // timer loop.
    if (phase_ != Phase::joining) return;
    phase_ = Phase::playing;
    playing_since_us_ = metrics_.now_us();
    metrics_.admitted.fetch_add(1, std::memory_order_relaxed);
    metrics_.welcome.record(static_cast<std::uint64_t>(playing_since_us_ - connect_start_us_));
    schedule_first();
}

// A snap interval is the time between two consecutive snaps of this player.
void SimPlayer::on_snap() {
    if (phase_ != Phase::playing) return;
    const std::int64_t now = metrics_.now_us();
    if (last_snap_us_ >= 0 && metrics_.measuring()) {
        const std::int64_t interval = now - last_snap_us_;
        metrics_.snap_interval.record(static_cast<std::uint64_t>(interval));
        const auto late_after = tick_us + std::llround(options_.snap_tolerance_ms * 1000.0);
        if (interval > late_after) metrics_.snap_late.fetch_add(1, std::memory_order_relaxed);
    }
    last_snap_us_ = now;
    count_wire_bytes();  // ten times a second: the run's window cuts off little
}

void SimPlayer::count_wire_bytes() {
    const auto total = socket_bytes_received(beast::get_lowest_layer(ws_).socket().native_handle());
    if (!total || *total < wire_bytes_counted_) return;
    metrics_.received_on_wire(*total - wire_bytes_counted_);
    wire_bytes_counted_ = *total;
}

void SimPlayer::on_pong(std::string_view text) {
    const auto ts_ms = number_field(text, "ts");
    if (!ts_ms || !metrics_.measuring()) return;
    // The ts is read as the time send_activity put in the ping, in milliseconds of this run's
    // clock. A ts of 1500.25 handled at 1502750 us gives 2500 us.
    const std::int64_t rtt = metrics_.now_us() - std::llround(*ts_ms * 1000.0);
    if (rtt >= 0) metrics_.ping_rtt.record(static_cast<std::uint64_t>(rtt));
}

// The tool's edits stand at height 64, x naming the sender and z its slot.
void SimPlayer::on_set(std::string_view text) {
    // A message without a y also leaves here, because an empty optional is unequal to any number.
    if (!metrics_.measuring() || number_field(text, "y") != set_height) return;
    const auto x = number_field(text, "x");
    const auto z = number_field(text, "z");
    if (!x || !z) return;
    // The send time comes from the shared metrics since the sender is usually another player. Each
    // player that hears an edit records its own sample.
    const auto sent = metrics_.set_sent_at(std::llround(*x), std::llround(*z));
    if (!sent) return;
    const std::int64_t latency = metrics_.now_us() - *sent;
    if (latency >= 0) metrics_.set_relay.record(static_cast<std::uint64_t>(latency));
}

void SimPlayer::schedule_first() {
    for (unsigned a = 0; a < activity_count; ++a) {
        if (period_us_[a] > 0) due_us_[a] = playing_since_us_ + spread(index_, a, period_us_[a]);
    }
    do_wait();
}

// One timer serves all activities: it is set for the earliest due time, and on_timer then sends
// whatever is due and comes back here.
void SimPlayer::do_wait() {
    std::int64_t next = -1;
    for (unsigned a = 0; a < activity_count; ++a) {
        if (period_us_[a] > 0 && (next < 0 || due_us_[a] < next)) next = due_us_[a];
    }
    if (next < 0) return;  // nothing to send: the player only listens
    // A due time already past waits 0 rather than a negative time.
    timer_.expires_after(
        std::chrono::microseconds(std::max<std::int64_t>(0, next - metrics_.now_us())));
    timer_.async_wait(beast::bind_front_handler(&SimPlayer::on_timer, shared_from_this()));
}

void SimPlayer::on_timer(beast::error_code ec) {
    // Cancelling reports an error, but a wait that had already expired can still arrive without
    // one after close(), hence the check of the phase.
    if (ec || phase_ != Phase::playing) return;
    const std::int64_t now = metrics_.now_us();
    for (unsigned a = 0; a < activity_count; ++a) {
        if (period_us_[a] == 0 || due_us_[a] > now) continue;
        send_activity(static_cast<Activity>(a));
        // Counts on from the due time and not from now, so small delays do not add up: due at
        // 100000 and handled at 100800, the next is due at 200000.
        due_us_[a] += period_us_[a];
        // Behind by more than a period (a stalled thread): skip, do not burst.
        if (due_us_[a] <= now) due_us_[a] = now + period_us_[a];
    }
    do_wait();
}

void SimPlayer::send_activity(Activity a) {
    const std::int64_t now = metrics_.now_us();
    switch (a) {
        case pos:
            return send(pos_text(walk_pose(index_, static_cast<double>(now) / 1e6)));
        case ping:
            return send(ping_text(static_cast<double>(now) / 1000.0));
        case set: {
            // The slots run from 0 to 63 and then repeat, overwriting the old send time. At one
            // set per second an edit has 64 s to come back before its slot is taken again.
            const auto slot = static_cast<unsigned>(sets_sent_++ % RunMetrics::set_slots);
            // Stored before the message is queued, so the time is there when the edit comes back,
            // and the latency includes the wait in the queue.
            metrics_.set_sent(index_, slot, now);
            return send(set_text(static_cast<std::int32_t>(index_), set_height,
                                 static_cast<std::int32_t>(slot), set_block));
        }
        case chat:
            return send(chat_text("load " + player_name(options_, index_) + " #" +
                                  std::to_string(++chats_sent_)));
        case activity_count:
            return;
    }
}

void SimPlayer::send(std::string text) {
    if (queue_.size() >= max_queued) {
        metrics_.send_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    queue_.push_back(std::move(text));
    // A size of 1 means the queue was empty and no write is running. Otherwise on_write takes up
    // the new message, as a second write must not overlap the first.
    if (queue_.size() == 1) do_write();
}

void SimPlayer::do_write() {
    // The buffer refers to the front string itself. Adding to the back of a deque leaves that
    // string in place.
    ws_.async_write(net::buffer(queue_.front()),
                    beast::bind_front_handler(&SimPlayer::on_write, shared_from_this()));
}

void SimPlayer::on_write(beast::error_code ec, std::size_t) {
    if (ec) return fail("write", ec);
    queue_.pop_front();  // only now: the buffer was in use until the write completed
    metrics_.sent.fetch_add(1, std::memory_order_relaxed);
    if (!queue_.empty()) do_write();
}

void SimPlayer::fail(const char* what, beast::error_code ec) {
    // When a connection breaks, the pending read and the pending write may both fail; the first is
    // counted and closes, the second ends here.
    if (stopping_ || phase_ == Phase::closed) return close();
    // Both timeouts are ours, so say which limit ran out.
    const std::string reason = ec != beast::error::timeout   ? error_text(ec)
                               : phase_ == Phase::connecting ? "no answer within 5 s"
                                                             : "no upgrade within 5 s";
    switch (phase_) {
        case Phase::connecting:
        case Phase::handshaking:
            metrics_.failed.fetch_add(1, std::memory_order_relaxed);
            metrics_.note_failure(
                std::string(phase_ == Phase::connecting ? "connect" : "handshake") + ": " + reason);
            break;
        case Phase::joining:
            metrics_.failed.fetch_add(1, std::memory_order_relaxed);
            metrics_.note_failure(std::string("no welcome (") + what + "): " + reason);
            break;
        case Phase::playing:
            metrics_.lost.fetch_add(1, std::memory_order_relaxed);
            metrics_.note_failure(std::string("lost after welcome (") + what + "): " + reason);
            break;
        case Phase::denied:  // the server closes a denied connection
        case Phase::closed:
            break;
    }
    close();
}

void SimPlayer::close() {
    if (phase_ != Phase::closed) count_wire_bytes();
    phase_ = Phase::closed;
    timer_.cancel();
    beast::get_lowest_layer(ws_).close();
}

}  // namespace tessaly::load
