// The one HTTP handler's decisions: whether a request upgrades to a WebSocket,
// the answer that upgrades it, and the status reply.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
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

// Every Sec-WebSocket-Extensions value of the request, joined by commas.
std::string extension_offers(const HttpRequest& req);

// The 101 answer to a request that is_websocket_handshake upgrades, whole:
// the accept value of the client's key, no subprotocol, and the extensions
// agreed (a Sec-WebSocket-Extensions value) when there are any; none is
// agreed unless the caller says so, whatever the client offered.
std::string upgrade_answer(const HttpRequest& req,
                           std::optional<std::string_view> extensions = std::nullopt);

// {"game":"Tessaly","players":N,"open":B}
std::string status_body(std::size_t players, bool open);

// Status 200, "content-type: application/json", the body; keep-alive as the
// request asked. A HEAD request gets the same header without the body.
HttpResponse status_reply(const HttpRequest& req, std::size_t players, bool open);

}  // namespace tessaly
