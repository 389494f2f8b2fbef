#include "protocol/json_tree.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>

namespace tessaly {

std::optional<std::uint64_t> JsonNumber::unsigned_integer() const {
    if (minus) return std::nullopt;
    if (form == Form::uint64) return u;
    if (form == Form::int64) return static_cast<std::uint64_t>(i);
    return std::nullopt;
}

std::optional<std::int64_t> JsonNumber::signed_integer() const {
    if (form == Form::int64) return i;
    return std::nullopt;
}

namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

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
            if (exponent > 1000) return false;
        }
        if (negative) exponent = -exponent;
    }
    const int power = exponent - fraction;
    return power >= -22 && power <= 22;
}

// The builder's stacks, kept per thread across documents so that a small
// message costs only the allocations of its own containers.
struct Scratch {
    std::vector<JsonNode> values;
    std::vector<std::string> keys;
    std::vector<std::size_t> frames;
    std::string text;
    std::string number;

    void clear() {
        values.clear();
        keys.clear();
        frames.clear();
        text.clear();
        number.clear();
    }
    // A rare huge document should not pin its memory to the thread.
    void trim() {
        constexpr std::size_t keep = 1024;
        if (values.capacity() > keep) std::vector<JsonNode>().swap(values);
        if (keys.capacity() > keep) std::vector<std::string>().swap(keys);
        if (frames.capacity() > keep) std::vector<std::size_t>().swap(frames);
        if (text.capacity() > 64 * keep) std::string().swap(text);
    }
};

// Builds a JsonNode tree from the parser's events. Finished values wait on one
// stack; a closing bracket moves its children into a vector of exact size.
class TreeBuilder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit TreeBuilder(Scratch& scratch)
        : values_(scratch.values),
          keys_(scratch.keys),
          frames_(scratch.frames),
          text_(scratch.text),
          number_(scratch.number) {}

    JsonNode take_result() { return std::move(values_.back()); }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_array_begin(error_code&) { return open(); }
    bool on_array_end(std::size_t n, error_code&) {
        JsonArray items;
        items.reserve(n);
        auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
        for (auto it = first; it != values_.end(); ++it) items.push_back(std::move(*it));
        values_.erase(first, values_.end());
        frames_.pop_back();
        emplace<JsonArray>(std::move(items));
        return true;
    }

    bool on_object_begin(error_code&) { return open(); }
    bool on_object_end(std::size_t n, error_code&) {
        JsonMembers members;
        members.reserve(n);
        auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
        auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
        auto key = first_key;
        for (auto it = first_value; it != values_.end(); ++it, ++key)
            members.emplace_back(std::move(*key), std::move(*it));
        values_.erase(first_value, values_.end());
        keys_.erase(first_key, keys_.end());
        frames_.pop_back();
        emplace<JsonMembers>(std::move(members));
        return true;
    }

    bool on_string_part(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        if (text_.empty()) {
            emplace<std::string>(s.data(), s.size());
            return true;
        }
        text_.append(s.data(), s.size());
        emplace<std::string>(text_);
        text_.clear();
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (text_.empty()) {
            keys_.emplace_back(s.data(), s.size());
            return true;
        }
        text_.append(s.data(), s.size());
        keys_.emplace_back(text_);
        text_.clear();
        return true;
    }

    bool on_number_part(string_view s, error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view s, error_code&) {
        JsonNumber n;
        n.form = JsonNumber::Form::int64;
        n.i = i;
        n.d = static_cast<double>(i);
        n.minus = starts_with_minus(s);
        if (n.minus && i == 0) n.d = -0.0;
        return push_number(n);
    }
    bool on_uint64(std::uint64_t u, string_view s, error_code&) {
        JsonNumber n;
        n.form = JsonNumber::Form::uint64;
        n.u = u;
        n.d = static_cast<double>(u);
        n.minus = starts_with_minus(s);
        return push_number(n);
    }
    bool on_double(double d, string_view s, error_code&) {
        JsonNumber n;
        n.form = JsonNumber::Form::real;
        n.minus = starts_with_minus(s);
        // The parser's own conversion may be off by one unit in the last
        // place; the shortest-form writer needs the exactly rounded value.
        const char* begin = s.data();
        const char* end = begin + s.size();
        if (!number_.empty()) {
            number_.append(s.data(), s.size());
            begin = number_.data();
            end = begin + number_.size();
        }
        if (on_fast_path({begin, static_cast<std::size_t>(end - begin)})) {
            n.d = d;
        } else {
            auto [ptr, ec] = std::from_chars(begin, end, n.d);
            if (ec == std::errc::result_out_of_range || ptr != end) n.d = d;
        }
        return push_number(n);
    }
    bool on_bool(bool b, error_code&) {
        emplace<bool>(b);
        return true;
    }
    bool on_null(error_code&) {
        values_.emplace_back();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    // Constructs in place: brace-initialising a JsonNode from one alternative
    // trips g++ 12's false maybe-uninitialized warnings on std::variant.
    template <class T, class... Args>
    void emplace(Args&&... args) {
        values_.emplace_back().v.template emplace<T>(std::forward<Args>(args)...);
    }
    bool open() {
        frames_.push_back(values_.size());
        return true;
    }
    bool starts_with_minus(string_view last_piece) const {
        if (!number_.empty()) return number_.front() == '-';
        return !last_piece.empty() && last_piece.front() == '-';
    }
    bool push_number(const JsonNumber& n) {
        number_.clear();
        emplace<JsonNumber>(n);
        return true;
    }

    std::vector<JsonNode>& values_;
    std::vector<std::string>& keys_;
    std::vector<std::size_t>& frames_;
    std::string& text_;
    std::string& number_;
};

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string json_position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::variant<JsonNode, JsonError> parse_json(std::string_view text) {
    thread_local Scratch scratch;
    scratch.clear();
    struct Trim {
        Scratch& s;
        ~Trim() { s.trim(); }
    } trim{scratch};

    json::parse_options options;
    options.max_depth = json_max_depth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    json::basic_parser<TreeBuilder> parser(options, scratch);
    error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return JsonError{ec.message() + " at " + json_position(text, used)};
    for (std::size_t i = used; i < text.size(); ++i) {
        if (!is_json_space(text[i]))
            return JsonError{"trailing characters at " + json_position(text, i)};
    }
    return parser.handler().take_result();
}

}  // namespace tessaly
