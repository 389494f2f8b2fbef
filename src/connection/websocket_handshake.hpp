// The WebSocket opening handshake's answer, which a session writes as its
// first bytes: the accept value and the extensions agreed. Whether a request
// upgrades at all is HTTP's decision (server/http_answers).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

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

}  // namespace tessaly
