// HTTP's answers on the game's port: whether a request opens a WebSocket,
// and the JSON status a plain request gets.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string>

#include "connection/websocket_handshake.hpp"

namespace tessaly {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// True for a WebSocket opening handshake (version 13): GET, "Connection"
// containing "upgrade", "Upgrade" equal to "websocket", "Sec-WebSocket-Version"
// "13" and a "Sec-WebSocket-Key", each without regard to case. Anything else
// is a plain request. Our HTTP/1.x connections can always be taken over.
bool is_websocket_handshake(const HttpRequest& req);

// {"game":"Tessaly","players":N,"open":B}
std::string status_body(std::size_t players, bool open);

// Status 200, "content-type: application/json", the body; keep-alive as the
// request asked. A HEAD request gets the same header without the body.
HttpResponse status_reply(const HttpRequest& req, std::size_t players, bool open);

}  // namespace tessaly
