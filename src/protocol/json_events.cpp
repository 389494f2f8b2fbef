/*
 * Does the work behind the event readers: strict parser options, exact reading of doubles, and the
 * stack on which node trees grow. Values finish before their container does, so a closing bracket
 * finds its children on top of the stack and replaces them with one node. Number text gathered
 * from earlier pieces is used and then cleared by the call that finishes the number.
 */
#include "protocol/json_events.hpp"

#include <charconv>
#include <iterator>
#include <system_error>

namespace tessaly {

namespace {

// True when the parser's conversion (digits as an integer, then one
// multiplication or division by an exact power of ten) is exactly rounded:
// at most 15 significant digits and a decimal exponent within -22..22.
bool on_fast_path(std::string_view number) {
    // The common case first: fifteen characters without an exponent hold at
    // most fifteen digits and fifteen places after the point.
    if (number.size() <= 15) {
        bool exponent = false;
        for (char c : number) exponent |= (c | 0x20) == 'e';
        if (!exponent) return true;
    }
    int digits = 0, fraction = 0;
    bool in_fraction = false;
    std::size_t i = number.front() == '-' ? 1 : 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        const char c = number[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        // Leading zeros are not significant but still count as places: 0.000000000000123 has 3
        // digits and 15 places, so the power is -15 and the fast path holds.
        if (digits > 0 || c != '0') ++digits;
        if (in_fraction) ++fraction;
    }
    if (digits > 15) return false;
    int exponent = 0;
    if (i < number.size()) {
        const bool negative = number[++i] == '-';
        if (number[i] == '-' || number[i] == '+') ++i;
        for (; i < number.size(); ++i) {
            exponent = exponent * 10 + (number[i] - '0');
            // Stops a long exponent before it overflows the int; false only costs the slower
            // reading from the text.
            if (exponent > 1000) return false;
        }
        if (negative) exponent = -exponent;
    }
    const int power = exponent - fraction;
    return power >= -22 && power <= 22;
}

}  // namespace

boost::json::parse_options strict_json_options(std::size_t max_depth) {
    boost::json::parse_options options;
    options.max_depth = max_depth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

JsonNumber JsonNumberText::real(double d, boost::json::string_view last) {
    JsonNumber n;
    n.form = JsonNumber::Form::real;
    n.minus = minus(last);
    std::string_view text(last.data(), last.size());
    if (!text_.empty()) {
        text_.append(last.data(), last.size());
        text = text_;
    }
    if (on_fast_path(text)) {
        n.d = d;
    } else {
        const char* end = text.data() + text.size();
        auto [ptr, ec] = std::from_chars(text.data(), end, n.d);
        // Out of range, as with 1e400, from_chars leaves n.d at its initial 0.0, so the parser's
        // value is used.
        if (ec == std::errc::result_out_of_range || ptr != end) n.d = d;
    }
    text_.clear();
    return n;
}

void JsonNodeStack::close_array(std::size_t n) {
    JsonArray items;
    items.reserve(n);
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, values_.end(), std::back_inserter(items));
    values_.erase(first, values_.end());
    emplace<JsonArray>(std::move(items));
}

// Pairs keys and values from the tops of the two stacks, so n must not exceed the size of either.
// In {"a":{"b":1}} the inner close takes only b and leaves a for the outer one.
void JsonNodeStack::close_object(std::size_t n) {
    JsonMembers members;
    members.reserve(n);
    const auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
    const auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    auto key = first_key;
    for (auto it = first_value; it != values_.end(); ++it, ++key)
        members.emplace_back(std::move(*key), std::move(*it));
    values_.erase(first_value, values_.end());
    keys_.erase(first_key, keys_.end());
    emplace<JsonMembers>(std::move(members));
}

JsonNode JsonNodeStack::take() {
    // Needs at least one finished value: back() on an empty vector is undefined.
    JsonNode node = std::move(values_.back());
    clear();
    return node;
}

void JsonNodeStack::trim() {
    constexpr std::size_t keep = 1024;
    // Swapping with an empty vector gives the storage back, which clear() would keep.
    if (values_.capacity() > keep) std::vector<JsonNode>().swap(values_);
    if (keys_.capacity() > keep) std::vector<std::string>().swap(keys_);
}

}  // namespace tessaly
