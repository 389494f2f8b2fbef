/*
 * Tells WebSocket handshakes from plain requests by method and header fields, and builds the JSON
 * status answer for the plain ones. The functions work from an already parsed head and keep no
 * state between calls.
 */
#include "server/http_answers.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cctype>

#include "protocol/json_writer.hpp"

namespace tessaly {

namespace http = boost::beast::http;

namespace {

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, and a header byte above 0x7F is
        // negative where char is signed.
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
    // The field may hold a list, so the word is searched for within it: "keep-alive, Upgrade"
    // passes, where a test for equality would refuse it.
    if (connection == req.end() || !contains_ignoring_case(connection->value(), "upgrade")) {
        return false;
    }
    return field_equals(req, http::field::upgrade, "websocket") &&
           field_equals(req, http::field::sec_websocket_version, "13") &&
           req.find(http::field::sec_websocket_key) != req.end();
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
    // Sets Content-Length from the body as it stands, so it must follow the filling of the body
    // and precede its clearing for HEAD.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
    return res;
}

}  // namespace tessaly
