// One accepted TCP connection in its HTTP phase: status replies, kept alive,
// until a request upgrades it to a WebSocket. Only a request's head is ever
// read: no answer needs a body, so none is held. A request that has one is
// answered, and the connection ends after it, the body read and let go.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "connection/connection_options.hpp"
#include "connection/drain_queue.hpp"
#include "connection/partial_messages.hpp"
#include "connection/unjoined_connections.hpp"
#include "game/locked_hub.hpp"
#include "server/forwarded_address.hpp"
#include "server/http_answers.hpp"

namespace tessaly {

// A client that sends half a request and waits must not hold a socket for
// ever; the same bound covers writing the reply and an idle keep-alive.
inline constexpr auto http_request_timeout = std::chrono::seconds(30);

// What a connection in its HTTP phase may hold of what the client sent: a
// request's head (the parser allows 8 KiB) and the first frames behind an
// upgrade, with room to spare.
inline constexpr std::size_t http_read_limit = 16 * 1024;

// How long a request's unread body is read and let go after the answer, so
// that the answer is not lost to a reset; the connection ends then.
inline constexpr auto http_body_linger = std::chrono::seconds(5);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<LockedHub> hub,
                std::shared_ptr<DrainQueue> drains, std::shared_ptr<const TrustedProxies> proxies,
                std::shared_ptr<UnjoinedConnections> unjoined,
                std::shared_ptr<PartialMessages> partials, ConnectionOptions options = {});
    ~HttpSession();

    void run();

private:
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    // Hands the connection, with what was read past the handshake and the
    // player's address, to a WebSocket session.
    void upgrade();
    void serve_status(std::size_t players, bool open);
    // GET /metrics while metrics are on.
    void serve_metrics();
    void send_reply(HttpResponse res);
    void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
    // Reads and lets go of what the client still sends, within http_body_linger.
    void discard_input();
    void reject_malformed();
    void on_rejected(boost::beast::error_code ec, std::size_t bytes);
    // Ends the connection quietly: its errors are the client's, not the operator's.
    void fail(boost::beast::error_code ec);

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_{http_read_limit};
    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<DrainQueue> drains_;
    std::shared_ptr<const TrustedProxies> proxies_;
    std::shared_ptr<UnjoinedConnections> unjoined_;
    std::shared_ptr<PartialMessages> partials_;
    bool body_follows_ = false;  // the request has a body, never read
    const ConnectionOptions options_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    HttpRequest req_;
    HttpResponse res_;
};

}  // namespace tessaly
