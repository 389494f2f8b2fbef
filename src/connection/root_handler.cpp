#include "connection/root_handler.hpp"

#include "connection/digest.hpp"
#include "protocol/json_writer.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cctype>

namespace tessaly {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// Any key of the usual length serves the WebSocket layer: the accept value it
// derives is replaced by the one from the client's own key.
constexpr std::string_view stand_in_key = "AAAAAAAAAAAAAAAAAAAAAA==";

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        // std::tolower is undefined for negative values, which a plain char can hold for bytes
        // from 0x80 up, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

bool field_equals(const HttpRequest& req, http::field name, std::string_view value) {
    auto it = req.find(name);
    return it != req.end() && boost::beast::iequals(it->value(), value);
}

}  // namespace

bool is_websocket_handshake(const HttpRequest& req) {
    if (req.method() != http::verb::get) return false;
    // Connection may hold a list, such as "keep-alive, Upgrade", so it is searched for the word,
    // while the fields below must match whole.
    auto connection = req.find(http::field::connection);
    if (connection == req.end() || !contains_ignoring_case(connection->value(), "upgrade")) {
        return false;
    }
    return field_equals(req, http::field::upgrade, "websocket") &&
           field_equals(req, http::field::sec_websocket_version, "13") &&
           req.find(http::field::sec_websocket_key) != req.end();
}

std::string websocket_accept_value(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The key goes in as the text the client sent, not base64-decoded, and ahead of the guid;
    // another order gives another hash.
    std::string keyed(key);
    keyed += guid;
    return base64(sha1(keyed));
}

// Call it only once is_websocket_handshake has said yes: a missing key reads as empty here and
// would still yield an accept value.
std::string upgrade_answer(const HttpRequest& req) {
    return "HTTP/1.1 101 Switching Protocols\r\n"
           "Upgrade: websocket\r\n"
           "Connection: upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           websocket_accept_value(req[http::field::sec_websocket_key]) +
           "\r\n"
           "Server: Tessaly\r\n"
           "\r\n";
}

HttpRequest normalised_handshake(const HttpRequest& req) {
    HttpRequest out{http::verb::get, req.target(), 11};
    auto host = req.find(http::field::host);
    // A handshake needs a Host field, so one is supplied when the client sent none.
    out.set(http::field::host, host != req.end() ? std::string_view(host->value()) : "localhost");
    out.set(http::field::connection, "upgrade");
    out.set(http::field::upgrade, "websocket");
    out.set(http::field::sec_websocket_version, "13");
    out.set(http::field::sec_websocket_key, stand_in_key);
    return out;
}

std::function<void(websocket::response_type&)> handshake_decorator(const HttpRequest& original) {
    std::string accept = websocket_accept_value(original[http::field::sec_websocket_key]);
    return [accept = std::move(accept)](websocket::response_type& res) {
        // A refused handshake keeps its response as it was.
        if (res.result() != http::status::switching_protocols) return;
        res.set(http::field::sec_websocket_accept, accept);
        res.erase(http::field::sec_websocket_protocol);
        res.erase(http::field::sec_websocket_extensions);
        // Beast names itself and its version unless a Server field is there.
        res.set(http::field::server, "Tessaly");
    };
}

std::string status_body(std::size_t players, bool open) {
    std::string body;
    JsonWriter out(body);
    out.begin_object();
    out.key("game");
    out.string("Tessaly");
    out.key("players");
    out.unsigned_integer(players);
    out.key("open");
    out.boolean(open);
    out.end_object();
    return body;
}

HttpResponse status_reply(const HttpRequest& req, std::size_t players, bool open) {
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = status_body(players, open);
    // Sets Content-Length from the body as it stands, so it has to run before a HEAD reply's body
    // is cleared, or the length would be 0.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
    return res;
}

}  // namespace tessaly
