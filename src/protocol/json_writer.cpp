#include "protocol/json_writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tessaly {

namespace {

// Writes the shortest digits `digits` (n of them, the first digit's
// exponent being `exponent`) in the wire's form. Returns the end.
char* place_digits(char* p, const char* digits, int n, int exponent) {
    if (exponent < -5 || exponent > 15) {
        // d[.ddd]e±x, as in 1e+16 and 2.5e-7.
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        return std::to_chars(p, p + 3, std::abs(exponent)).ptr;
    }
    // Plain decimal within [0.00001, 1e16): 0.00001, 12.5, 1234567.0.
    const int before_point = exponent + 1;
    if (before_point <= 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(-before_point));
        p += -before_point;
        std::memcpy(p, digits, static_cast<std::size_t>(n));
        return p + n;
    }
    if (before_point >= n) {
        std::memcpy(p, digits, static_cast<std::size_t>(n));
        p += n;
        std::memset(p, '0', static_cast<std::size_t>(before_point - n));
        p += before_point - n;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    std::memcpy(p, digits, static_cast<std::size_t>(before_point));
    p += before_point;
    *p++ = '.';
    std::memcpy(p, digits + before_point, static_cast<std::size_t>(n - before_point));
    return p + (n - before_point);
}

constexpr char hex_digits[] = "0123456789abcdef";

// The escape for one byte, or nothing when it is written as it stands.
constexpr std::string_view escape_of(unsigned char c, char (&buf)[6]) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            break;
    }
    if (c >= 0x20) return {};
    buf[0] = '\\';
    buf[1] = 'u';
    buf[2] = '0';
    buf[3] = '0';
    buf[4] = hex_digits[c >> 4];
    buf[5] = hex_digits[c & 0xF];
    return {buf, 6};
}

}  // namespace

char* write_number(char* p, double d) {
    if (!std::isfinite(d)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (d == 0) {
        if (std::signbit(d)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    // std::to_chars gives the shortest round-trip digits as d[.ddd]e±xx; they
    // are copied around the point and the exponent of the wire's form.
    char sci[32];
    const char* end = std::to_chars(sci, sci + sizeof sci, std::abs(d),
                                    std::chars_format::scientific)
                          .ptr;  // 32 bytes hold every double in this form
    const char* e = end - 4;     // the exponent has two or three digits
    if (*e != 'e') --e;
    int exponent = 0;
    for (const char* c = e + 2; c != end; ++c) exponent = exponent * 10 + (*c - '0');
    if (e[1] == '-') exponent = -exponent;
    // The digits without the point: the first moves onto the point.
    const char* digits = sci;
    int n = 1;
    if (e != sci + 1) {
        sci[1] = sci[0];
        digits = sci + 1;
        n = static_cast<int>(e - digits);
    }
    if (d < 0) *p++ = '-';
    return place_digits(p, digits, n, exponent);
}

namespace {

// The width of each byte in a string literal: 1 as it stands, else its escape's.
constexpr auto widths = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        char buf[6]{};
        const std::size_t escape = escape_of(static_cast<unsigned char>(c), buf).size();
        table[c] = static_cast<std::uint8_t>(escape == 0 ? 1 : escape);
    }
    return table;
}();

}  // namespace

std::size_t string_room(std::string_view s) {
    if (s.size() <= 64) return 2 + 6 * s.size();
    std::size_t size = 2;
    for (char c : s) size += widths[static_cast<unsigned char>(c)];
    return size;
}

char* write_string(char* p, std::string_view s) {
    *p++ = '"';
    for (char ch : s) {
        if (widths[static_cast<unsigned char>(ch)] == 1) {
            *p++ = ch;
            continue;
        }
        char escape[6];
        const std::string_view e = escape_of(static_cast<unsigned char>(ch), escape);
        std::memcpy(p, e.data(), e.size());
        p += e.size();
    }
    *p++ = '"';
    return p;
}

void append_number(std::string& out, double d) {
    char text[32];  // the longest form is 25 bytes: -0.0000 and 17 digits
    out.append(text, static_cast<std::size_t>(write_number(text, d) - text));
}

// Each value goes out in one append, its separating comma included: a snap
// or a welcome writes thousands of values.

bool JsonWriter::comma_due() {
    if (after_key_) {
        after_key_ = false;
        return false;
    }
    if (depth_ == 0) return false;
    const int level = depth_ - 1;
    if (level >= 64) return out_.back() != '[' && out_.back() != '{';
    const std::uint64_t bit = std::uint64_t{1} << level;
    const bool due = has_element_ & bit;
    has_element_ |= bit;
    return due;
}

void JsonWriter::before_value() {
    if (comma_due()) out_.push_back(',');
}

void JsonWriter::open(char bracket) {
    if (comma_due()) {
        const char text[2] = {',', bracket};
        out_.append(text, 2);
    } else {
        out_.push_back(bracket);
    }
    if (depth_ < 64) has_element_ &= ~(std::uint64_t{1} << depth_);
    ++depth_;
}

void JsonWriter::begin_object() {
    open('{');
}

void JsonWriter::end_object() {
    out_.push_back('}');
    --depth_;
}

void JsonWriter::begin_array() {
    open('[');
}

void JsonWriter::end_array() {
    out_.push_back(']');
    --depth_;
}

void JsonWriter::key(std::string_view k) {
    ScratchBuffer room(2 + string_room(k));
    char* p = room.begin();
    if (comma_due()) *p++ = ',';
    p = write_string(p, k);
    *p++ = ':';
    out_.append(room.text(p));
    after_key_ = true;
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}

void JsonWriter::boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
}

void JsonWriter::integer(std::int64_t i) {
    char text[24];
    char* p = text;
    if (comma_due()) *p++ = ',';
    p = std::to_chars(p, text + sizeof text, i).ptr;
    out_.append(text, static_cast<std::size_t>(p - text));
}

void JsonWriter::unsigned_integer(std::uint64_t u) {
    char text[24];
    char* p = text;
    if (comma_due()) *p++ = ',';
    p = std::to_chars(p, text + sizeof text, u).ptr;
    out_.append(text, static_cast<std::size_t>(p - text));
}

void JsonWriter::number(double d) {
    char text[33];
    char* p = text;
    if (comma_due()) *p++ = ',';
    p = write_number(p, d);
    out_.append(text, static_cast<std::size_t>(p - text));
}

void JsonWriter::string(std::string_view s) {
    ScratchBuffer room(1 + string_room(s));
    char* p = room.begin();
    if (comma_due()) *p++ = ',';
    p = write_string(p, s);
    out_.append(room.text(p));
}

void JsonWriter::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace tessaly
