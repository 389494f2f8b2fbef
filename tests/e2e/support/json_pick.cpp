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

std::string quoted(std::string_view text) {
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
