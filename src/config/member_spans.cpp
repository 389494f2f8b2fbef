/*
 * Finds where the members of a JSON object stand in its text, without building their values.
 * member_spans() steps from key to colon to value to comma with the skip helpers, each of which
 * takes an offset and returns the one just past what it skipped. The helpers stop at the end of
 * the text, so one that breaks off ends the walk early.
 */
#include "config/member_spans.hpp"

namespace tessaly {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view json, std::size_t i) {
    while (i < json.size() && is_space(json[i])) ++i;
    return i;
}

// From an opening quote to just past its closing quote.
std::size_t skip_string(std::string_view json, std::size_t i) {
    for (++i; i < json.size(); ++i) {
        if (json[i] == '\\') {
            ++i;
        } else if (json[i] == '"') {
            return i + 1;
        }
    }
    return json.size();
}

std::size_t skip_value(std::string_view json, std::size_t i) {
    if (i >= json.size()) return i;
    if (json[i] == '"') return skip_string(json, i);
    if (json[i] == '{' || json[i] == '[') {
        // Both kinds of bracket share one counter, which is enough for a text that has already
        // parsed. Strings are skipped whole so that a bracket inside one is not counted.
        std::size_t depth = 0;
        while (i < json.size()) {
            const char c = json[i];
            if (c == '"') {
                i = skip_string(json, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < json.size() && !is_space(json[i]) && json[i] != ',' && json[i] != '}' &&
           json[i] != ']') {
        ++i;
    }
    return i;
}

}  // namespace

std::size_t document_start(std::string_view json) {
    return skip_space(json, 0);
}

std::vector<MemberSpan> member_spans(std::string_view json, std::size_t at) {
    std::vector<MemberSpan> spans;
    if (at >= json.size() || json[at] != '{') return spans;
    std::size_t i = skip_space(json, at + 1);
    while (i < json.size() && json[i] == '"') {
        // For {"a": 1} with `at` 0 this gives key 1, value 6 and end 7.
        MemberSpan span;
        span.key = i;
        i = skip_space(json, skip_string(json, i));
        if (i >= json.size() || json[i] != ':') break;
        span.value = skip_space(json, i + 1);
        span.end = skip_value(json, span.value);
        spans.push_back(span);
        i = skip_space(json, span.end);
        if (i >= json.size() || json[i] != ',') break;
        i = skip_space(json, i + 1);
    }
    return spans;
}

}  // namespace tessaly
