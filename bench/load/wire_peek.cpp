/*
 * Pulls single values out of JSON message texts without keeping state between calls. Tags and
 * numbers are first sought by scanning the raw characters; a tag the scan cannot settle goes
 * through the full parser, while a number has no such fallback. Deny messages are parsed in any
 * case, which decodes their escapes.
 */
#include "wire_peek.hpp"

#include <charconv>

#include "protocol/json_tree.hpp"

namespace tessaly::load {

namespace {

// The tag from a full parse, for texts not written the compact way.
std::string parsed_tag(std::string_view text) {
    auto parsed = parse_json(text);
    const auto* node = std::get_if<JsonNode>(&parsed);
    const auto* members = node ? node->as_object() : nullptr;
    if (!members) return {};
    for (const auto& [key, value] : *members) {
        if (key == "t") {
            const auto* s = value.as_string();
            // The first "t" decides, even when its value is not a string.
            return s ? *s : std::string();
        }
    }
    return {};
}

}  // namespace

std::string message_tag(std::string_view text) {
    constexpr std::string_view head = "{\"t\":\"";
    if (text.starts_with(head)) {
        const std::string_view rest = text.substr(head.size());
        // Whichever comes first settles the form: a quote ends a plain tag, a backslash means the
        // raw characters are not the tag's value.
        const auto end = rest.find_first_of("\"\\");
        if (end != std::string_view::npos && rest[end] == '"')
            return std::string(rest.substr(0, end));
    }
    return parsed_tag(text);  // not the compact form, or a tag with escapes
}

std::optional<double> number_field(std::string_view text, std::string_view key) {
    std::string pattern;
    pattern.reserve(key.size() + 3);
    pattern.append("\"").append(key).append("\":");
    const auto at = text.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = text.data() + at + pattern.size();
    const char* last = text.data() + text.size();
    double v = 0;
    // from_chars skips no leading space, so "x": 5 gives nothing, while "x":-17, stops at the
    // comma and gives -17.
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc{} || end == first) return std::nullopt;
    return v;
}

std::optional<std::string> deny_text(std::string_view text) {
    auto parsed = parse_json(text);
    const auto* node = std::get_if<JsonNode>(&parsed);
    const auto* members = node ? node->as_object() : nullptr;
    if (!members) return std::nullopt;
    bool is_deny = false;
    std::optional<std::string> msg;
    for (const auto& [key, value] : *members) {
        const auto* s = value.as_string();
        // The members may come in either order, so both are gathered before the tag is judged.
        if (key == "t") is_deny = s && *s == "deny";
        if (key == "msg" && s) msg = *s;
    }
    if (!is_deny) return std::nullopt;
    return msg;
}

}  // namespace tessaly::load
