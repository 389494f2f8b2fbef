#include "connection/root_handler.hpp"

#include "protocol/json_writer.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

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
    auto connection = req.find(http::field::connection);
    if (connection == req.end() || !contains_ignoring_case(connection->value(), "upgrade")) {
        return false;
    }
    return field_equals(req, http::field::upgrade, "websocket") &&
           field_equals(req, http::field::sec_websocket_version, "13") &&
           req.find(http::field::sec_websocket_key) != req.end();
}

std::string websocket_accept_value(std::string_view key) {
    // SHA-1 of the key and the protocol's GUID, in base64, with the WebSocket
    // layer's own primitives. Its ready-made helper asserts a key of at most 24
    // characters, and any length must be answered here.
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    beast::detail::sha1_context ctx;
    beast::detail::init(ctx);
    beast::detail::update(ctx, key.data(), key.size());
    beast::detail::update(ctx, guid.data(), guid.size());
    char digest[beast::detail::sha1_context::digest_size];
    beast::detail::finish(ctx, &digest[0]);
    std::string accept(beast::detail::base64::encoded_size(sizeof digest), '\0');
    accept.resize(beast::detail::base64::encode(accept.data(), &digest[0], sizeof digest));
    return accept;
}

HttpRequest normalised_handshake(const HttpRequest& req) {
    HttpRequest out{http::verb::get, req.target(), 11};
    auto host = req.find(http::field::host);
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
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
    return res;
}

}  // namespace tessaly
