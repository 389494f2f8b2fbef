// What every reader of Boost.JSON's parser events shares: strict options, the
// pieces of a key or string joined, each number's own text kept (to tell 3
// from 3.0 and -0, and to read it exactly rounded), small JsonNode trees for
// the values a reader keeps whole, and the run over one whole document.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json_tree.hpp"

namespace tessaly {

// Strict JSON (RFC 8259, strict UTF-8, no comments, no trailing commas),
// arrays and objects nested at most max_depth levels.
boost::json::parse_options strict_json_options(std::size_t max_depth);

// The pieces of one key or string, joined.
class JsonTextPieces {
public:
    void add(boost::json::string_view part) {
        forget_taken();
        text_.append(part.data(), part.size());
    }
    // The whole text, given its last piece; valid until the next add or whole.
    std::string_view whole(boost::json::string_view last) {
        forget_taken();
        if (text_.empty()) return {last.data(), last.size()};
        text_.append(last.data(), last.size());
        taken_ = true;
        return text_;
    }

private:
    void forget_taken() {
        if (!taken_) return;
        text_.clear();
        taken_ = false;
    }
    std::string text_;
    bool taken_ = false;
};

// A number from the parser's value and its own text, which may arrive in
// pieces; each call forgets the pieces.
class JsonNumberText {
public:
    void add(boost::json::string_view part) { text_.append(part.data(), part.size()); }

    JsonNumber int64(std::int64_t i, boost::json::string_view last) {
        JsonNumber n;
        n.form = JsonNumber::Form::int64;
        n.i = i;
        n.minus = minus(last);
        n.d = (n.minus && i == 0) ? -0.0 : static_cast<double>(i);
        text_.clear();
        return n;
    }
    JsonNumber uint64(std::uint64_t u, boost::json::string_view last) {
        JsonNumber n;
        n.form = JsonNumber::Form::uint64;
        n.u = u;
        n.d = static_cast<double>(u);
        n.minus = minus(last);
        text_.clear();
        return n;
    }
    // The parser's own conversion may be off by one unit in the last place:
    // the value is read again from the text unless it is exact.
    JsonNumber real(double d, boost::json::string_view last);

private:
    bool minus(boost::json::string_view last) const {
        if (!text_.empty()) return text_.front() == '-';
        return !last.empty() && last.front() == '-';
    }
    std::string text_;
};

// Finished values waiting for their container: a closing bracket moves its
// children into a node of exact size.
class JsonNodeStack {
public:
    template <class T, class... Args>
    void emplace(Args&&... args) {
        // In place: brace-initialising a JsonNode from one alternative trips
        // g++ 12's false maybe-uninitialized warnings on std::variant.
        values_.emplace_back().v.template emplace<T>(std::forward<Args>(args)...);
    }
    void null() { values_.emplace_back(); }
    void key(std::string_view k) { keys_.emplace_back(k); }
    void close_array(std::size_t n);
    void close_object(std::size_t n);

    // The value last finished; the stack is left empty.
    JsonNode take();
    void clear() {
        values_.clear();
        keys_.clear();
    }
    // A rare huge document should not pin its memory to a stack kept for the
    // next one.
    void trim();

private:
    std::vector<JsonNode> values_;
    std::vector<std::string> keys_;
};

// The handler's part of the events that every reader treats alike; a reader
// derives from it and adds the rest. stop() ends the parse with its own fault.
class JsonEventsBase {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        text_.add(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        number_.add(s);
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

    const std::string& fault() const { return fault_; }

protected:
    bool stop(boost::json::error_code& ec, std::string what) {
        fault_ = std::move(what);
        ec = boost::json::error::syntax;
        return false;
    }

    JsonTextPieces text_;
    JsonNumberText number_;

private:
    std::string fault_;
};

// Feeds the whole text to the parser; only white space may follow the value.
// The fault, with line and column: the handler's own or else the parser's.
template <class Handler>
std::optional<std::string> read_whole(boost::json::basic_parser<Handler>& parser,
                                      std::string_view text) {
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        const std::string& own = parser.handler().fault();
        return (own.empty() ? ec.message() : own) + " at " + json_position(text, used);
    }
    for (std::size_t i = used; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return "trailing characters at " + json_position(text, i);
    }
    return std::nullopt;
}

}  // namespace tessaly
