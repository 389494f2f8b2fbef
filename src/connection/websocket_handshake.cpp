/*
 * Builds the 101 answer as text, with the accept value hashed from the client's key, and gathers
 * the extension offers from which a caller can choose what to pass back in.
 */
#include "connection/websocket_handshake.hpp"

#include <boost/beast/http/field.hpp>

#include "connection/digest.hpp"

namespace tessaly {

namespace http = boost::beast::http;

std::string websocket_accept_value(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string keyed(key);
    keyed += guid;
    return base64(sha1(keyed));
}

std::string extension_offers(const HttpRequest& req) {
    std::string offers;
    // The field may be repeated, so all its lines are joined in order; none gives an empty string.
    const auto [first, last] = req.equal_range(http::field::sec_websocket_extensions);
    for (auto it = first; it != last; ++it) {
        if (!offers.empty()) offers += ", ";
        offers += it->value();
    }
    return offers;
}

std::string upgrade_answer(const HttpRequest& req, std::optional<std::string_view> extensions) {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept_value(req[http::field::sec_websocket_key]) + "\r\n";
    // An empty but present value would still write the field; only nullopt leaves it out.
    if (extensions) {
        answer += "Sec-WebSocket-Extensions: ";
        answer += *extensions;
        answer += "\r\n";
    }
    answer += "Server: Tessaly\r\n\r\n";
    return answer;
}

}  // namespace tessaly
