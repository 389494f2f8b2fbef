// The JSON text the server writes, fixed byte for byte: compact, keys in the
// order the caller gives, shortest round-trip doubles with the wire's forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessaly {

// The f64 forms into p, which has room for 32 bytes; returns their end.
char* write_number(char* p, double d);

// Room enough for s as a string literal with the wire's escapes, quotes
// included: six bytes a byte while s is short, else its exact size.
std::size_t string_room(std::string_view s);
// That literal into p, which has string_room(s) bytes; returns its end.
char* write_string(char* p, std::string_view s);

// Room for one value written through a pointer, at most `most` bytes: on the
// stack when it is small, as nearly every value is.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t most)
        : begin_(most <= sizeof stack_ ? stack_ : on_heap(most)) {}
    char* begin() { return begin_; }
    std::string_view text(const char* end) const {
        return {begin_, static_cast<std::size_t>(end - begin_)};
    }

private:
    char* on_heap(std::size_t most) {
        heap_ = std::make_unique_for_overwrite<char[]>(most);
        return heap_.get();
    }
    char stack_[1024];
    std::unique_ptr<char[]> heap_;
    char* begin_;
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
