// The one HTTP handler's decisions: whether a request upgrades to a WebSocket,
// how the WebSocket layer is made to upgrade exactly those, and the status reply.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tessaly {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// True for a WebSocket opening handshake (version 13): GET, "Connection"
// containing "upgrade", "Upgrade" equal to "websocket", "Sec-WebSocket-Version"
// "13" and a "Sec-WebSocket-Key", each without regard to case. Anything else
// is a plain request. Our HTTP/1.x connections can always be taken over.
bool is_websocket_handshake(const HttpRequest& req);

// The RFC 6455 Sec-WebSocket-Accept value for a client's key.
std::string websocket_accept_value(std::string_view key);

// The 101 answer to a request that is_websocket_handshake upgrades, whole:
// the accept value of the client's key, and no subprotocol or extension
// agreed, whatever the client offered.
std::string upgrade_answer(const HttpRequest& req);

// What the WebSocket layer's accept is handed for a request that
// is_websocket_handshake upgrades: a request it cannot refuse (HTTP/1.1, plain
// tokens, a key of the usual length, no subprotocol or extension offered).
HttpRequest normalised_handshake(const HttpRequest& req);

// Fixes the 101 answer to a normalised handshake: the accept value derived
// from the client's real key, and no subprotocol or extension agreed.
std::function<void(boost::beast::websocket::response_type&)> handshake_decorator(
    const HttpRequest& original);

// {"game":"Tessaly","players":N,"open":B}
std::string status_body(std::size_t players, bool open);

// Status 200, "content-type: application/json", the body; keep-alive as the
// request asked. A HEAD request gets the same header without the body.
HttpResponse status_reply(const HttpRequest& req, std::size_t players, bool open);

}  // namespace tessaly
