// The JSON text the server writes, fixed byte for byte: compact, keys in the
// order the caller gives, shortest round-trip doubles with the wire's forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);  // writes the separating comma when needed, then "k":

    void null();
    void boolean(bool b);
    void integer(std::int64_t i);
    void unsigned_integer(std::uint64_t u);
    void number(double d);  // non-finite values are written as null
    void string(std::string_view s);
    // Text that is already valid compact JSON, written as one value.
    void raw(std::string_view json);

    std::string& text() { return out_; }

private:
    bool comma_due();  // moves past the separator: true when a ',' must come first
    void before_value();
    void open(char bracket);

    std::string& out_;
    // One bit per open container: set once it holds an element. Deeper
    // nesting than 64 levels falls back to inspecting the text.
    std::uint64_t has_element_ = 0;
    int depth_ = 0;
    bool after_key_ = false;
};

// The f64 forms on their own: 3.0, -0.0, 0.00001, 1e+16, 2.5e-7, null.
void append_number(std::string& out, double d);
// A JSON string literal with the wire's escapes.
void append_string(std::string& out, std::string_view s);

// For callers that compose a hot value in a buffer of their own:
// append_number's text into p, which has room for 32 bytes; returns its end.
char* write_number(char* p, double d);
// True when s can stand between quotation marks as it is.
bool needs_no_escape(std::string_view s);

}  // namespace tessaly
