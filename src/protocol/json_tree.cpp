/*
 * Parses a document into a JsonNode tree. read_whole drives the parser, whose events reach
 * TreeBuilder: scalars are pushed onto a node stack as they end, and closing brackets fold their
 * children into one node. Opening brackets need no work because the parser passes the element
 * count at the end. When the run succeeds, the one remaining node is the result.
 */
#include "protocol/json_tree.hpp"

#include "protocol/json_events.hpp"

namespace tessaly {

namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Builds a JsonNode tree from the parser's events.
class TreeBuilder : public JsonEventsBase {
public:
    explicit TreeBuilder(JsonNodeStack& nodes) : nodes_(nodes) {}

    JsonNode take_result() { return nodes_.take(); }

    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        nodes_.close_array(n);
        return true;
    }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        nodes_.close_object(n);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        nodes_.emplace<std::string>(text_.whole(s));
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        nodes_.key(text_.whole(s));
        return true;
    }
    bool on_int64(std::int64_t i, string_view s, error_code&) {
        nodes_.emplace<JsonNumber>(number_.int64(i, s));
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view s, error_code&) {
        nodes_.emplace<JsonNumber>(number_.uint64(u, s));
        return true;
    }
    bool on_double(double d, string_view s, error_code&) {
        nodes_.emplace<JsonNumber>(number_.real(d, s));
        return true;
    }
    bool on_bool(bool b, error_code&) {
        nodes_.emplace<bool>(b);
        return true;
    }
    bool on_null(error_code&) {
        nodes_.null();
        return true;
    }

private:
    JsonNodeStack& nodes_;
};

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
    // Kept per thread across documents, so that a small message costs only
    // the allocations of its own containers.
    thread_local JsonNodeStack nodes;
    // A parse that failed midway leaves its values and keys behind, and they must not mix with
    // this document's.
    nodes.clear();
    // Trims on every way out, the fault return included. The destructor runs after the return
    // value is built, so the result has already left the stack.
    struct Trim {
        JsonNodeStack& s;
        ~Trim() { s.trim(); }
    } trim{nodes};

    json::basic_parser<TreeBuilder> parser(strict_json_options(json_max_depth), nodes);
    if (auto fault = read_whole(parser, text)) return JsonError{std::move(*fault)};
    return parser.handler().take_result();
}

}  // namespace tessaly
