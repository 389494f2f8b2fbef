// The JSON text the server writes, fixed byte for byte: compact, keys in the
// order the caller gives, shortest round-trip doubles with the wire's forms.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessaly {

// The f64 forms into p, which has room for 32 bytes; returns their end.
char* write_number(char* p, double d);

// Text composed on the stack and appended to a string whenever the buffer
// fills: a value of many pieces reaches the string in one append, and a value
// of any length still fits. Appended in full by flush() or at destruction.
class TextComposer {
public:
    explicit TextComposer(std::string& out) : out_(out) {}
    TextComposer(const TextComposer&) = delete;
    TextComposer& operator=(const TextComposer&) = delete;
    ~TextComposer() { flush(); }

    void put(char c) {
        if (p_ == end()) flush();
        *p_++ = c;
    }
    void put(std::string_view text) {  // as it stands
        if (text.size() > static_cast<std::size_t>(end() - p_)) return spill(text);
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void string(std::string_view s);  // a string literal with the wire's escapes
    void number(double d) {           // the f64 forms; non-finite values as null
        room(32);
        p_ = write_number(p_, d);
    }
    void integer(std::int64_t i) {
        room(20);
        p_ = std::to_chars(p_, p_ + 20, i).ptr;
    }
    void unsigned_integer(std::uint64_t u) {
        room(20);
        p_ = std::to_chars(p_, p_ + 20, u).ptr;
    }
    void flush() {
        out_.append(buffer_, static_cast<std::size_t>(p_ - buffer_));
        p_ = buffer_;
    }

private:
    static constexpr std::size_t capacity = 256;
    const char* end() const { return buffer_ + capacity; }
    // Room for n more bytes, n at most 32.
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end() - p_) < n) flush();
    }
    void spill(std::string_view text);  // put() of a text that does not fit

    std::string& out_;
    char buffer_[capacity];
    char* p_ = buffer_;
};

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
    // Writes the separator of the next value and returns the text, for a
    // value that the caller composes itself (TextComposer).
    std::string& value_text();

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

}  // namespace tessaly
