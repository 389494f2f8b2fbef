/*
 * Reads single fields out of JSON texts. type_of and number_at both go through parse and fold bad
 * JSON, a non-object and a missing or wrongly typed member into one empty result. mask_number
 * works on the raw bytes instead, so the text around the number stays exactly as it came.
 */
#include "support/json_pick.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace tessaly::e2e {

std::optional<boost::json::value> parse(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

std::string type_of(std::string_view text) {
    auto v = parse(text);
    if (!v || !v->is_object()) return "";
    const auto* t = v->as_object().if_contains("t");
    if (t == nullptr || !t->is_string()) return "";
    return std::string(t->as_string());
}

std::string type_of(const std::string& text) {
    return type_of(std::string_view(text));
}

std::string type_of(const std::optional<std::string>& text) {
    return text ? type_of(std::string_view(*text)) : std::string();
}

std::string mask_number(std::string_view text, std::string_view key) {
    // The search is textual: with key ts, {"ts":17.5,"a":1} becomes {"ts":#,"a":1}. A space after
    // the colon makes the digit run empty, and the text then comes back unchanged.
    std::string needle = "\"" + std::string(key) + "\":";
    auto at = text.find(needle);
    if (at == std::string_view::npos) return std::string(text);
    auto start = at + needle.size();
    auto end = text.find_first_not_of("0123456789+-.eE", start);
    if (end == std::string_view::npos) end = text.size();
    if (end == start) return std::string(text);  // null or another kind: left to fail the compare
    return std::string(text.substr(0, start)) + "#" + std::string(text.substr(end));
}

std::string json_string(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

std::optional<double> number_at(std::string_view text, std::string_view key) {
    auto v = parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto* n = v->as_object().if_contains(key);
    if (n == nullptr || !n->is_number()) return std::nullopt;
    return n->to_number<double>();
}

}  // namespace tessaly::e2e
