// One accepted TCP connection in its HTTP phase: status replies, kept alive,
// until a request upgrades it to a WebSocket.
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
#include "connection/unjoined_connections.hpp"
#include "game/locked_hub.hpp"
#include "connection/root_handler.hpp"
#include "server/forwarded_address.hpp"

namespace tessaly {

// A client that sends half a request and waits must not hold a socket for
// ever; the same bound covers writing the reply and an idle keep-alive.
inline constexpr auto http_request_timeout = std::chrono::seconds(30);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<LockedHub> hub,
                std::shared_ptr<DrainQueue> drains, std::shared_ptr<const TrustedProxies> proxies,
                std::shared_ptr<UnjoinedConnections> unjoined, ConnectionOptions options = {});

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
    void reject_malformed();
    void on_rejected(boost::beast::error_code ec, std::size_t bytes);
    // Ends the connection quietly: its errors are the client's, not the operator's.
    void fail(boost::beast::error_code ec);

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<DrainQueue> drains_;
    std::shared_ptr<const TrustedProxies> proxies_;
    std::shared_ptr<UnjoinedConnections> unjoined_;
    const ConnectionOptions options_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    HttpRequest req_;
    HttpResponse res_;
};

}  // namespace tessaly
