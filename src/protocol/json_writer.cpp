#include "protocol/json_writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tessaly {

namespace {

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Eight decimal digits of v < 10^8, leading zeros included, as four
// independent pairs.
inline void write8(char* p, std::uint32_t v) {
    const std::uint32_t high = v / 10000, low = v % 10000;
    std::memcpy(p, digit_pairs + 2 * (high / 100), 2);
    std::memcpy(p + 2, digit_pairs + 2 * (high % 100), 2);
    std::memcpy(p + 4, digit_pairs + 2 * (low / 100), 2);
    std::memcpy(p + 6, digit_pairs + 2 * (low % 100), 2);
}

// The n digits of v, ending just before `end`.
void write_digits(char* end, std::uint64_t v, int n) {
    for (; n >= 8; n -= 8) {
        end -= 8;
        write8(end, static_cast<std::uint32_t>(v % 100000000));
        v /= 100000000;
    }
    for (; n >= 2; n -= 2) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (n) end[-1] = static_cast<char>('0' + v);
}

// Writes the shortest significand `sig` of n digits, the first digit's
// exponent being `exponent`, in the wire's form. Returns the end.
char* format_shortest(char* p, std::uint64_t sig, int n, int exponent) {
    if (exponent < -5 || exponent > 15) {
        // d[.ddd]e±x, as in 1e+16 and 2.5e-7.
        write_digits(p + 1 + n, sig, n);
        p[0] = p[1];
        if (n > 1) {
            p[1] = '.';
            p += n + 1;
        } else {
            p += 1;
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
        write_digits(p + n, sig, n);
        return p + n;
    }
    if (before_point >= n) {
        write_digits(p + n, sig, n);
        p += n;
        std::memset(p, '0', static_cast<std::size_t>(before_point - n));
        p += before_point - n;
        *p++ = '.';
        *p++ = '0';
        return p;
    }
    write_digits(p + 1 + n, sig, n);
    for (int i = 0; i < before_point; ++i) p[i] = p[i + 1];
    p[before_point] = '.';
    return p + 1 + n;
}

constexpr char hex_digits[] = "0123456789abcdef";

// The escape for one byte, or nothing when it is written as it stands.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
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

bool needs_no_escape(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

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
    // std::to_chars gives the shortest round-trip digits as d[.ddd]e±x; the
    // point and the exponent are then placed in the wire's form.
    char sci[32];
    const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, std::abs(d),
                                         std::chars_format::scientific);
    (void)ec;  // 32 bytes hold every double in this form
    std::uint64_t sig = 0;
    int n = 0;
    const char* c = sci;
    for (; c != end && *c != 'e'; ++c) {
        if (*c == '.') continue;
        sig = sig * 10 + static_cast<std::uint64_t>(*c - '0');
        ++n;
    }
    int exponent = 0;
    std::from_chars(c + 1 + (c[1] == '+'), end, exponent);
    if (d < 0) *p++ = '-';
    return format_shortest(p, sig, n, exponent);
}

void append_number(std::string& out, double d) {
    char text[32];  // the longest form is 25 bytes: -0.0000 and 17 digits
    out.append(text, static_cast<std::size_t>(write_number(text, d) - text));
}

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    char buf[6];
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        out.append(escape_of(c, buf));
        run = i + 1;
    }
    out.append(s.substr(run));
    out.push_back('"');
}

// Each value goes out in one append, its separating comma included: the
// string's members are not inlined, and a snap writes thousands of values.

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
    constexpr std::size_t short_key = 32;
    if (k.size() <= short_key && needs_no_escape(k)) {
        char text[short_key + 4];
        char* p = text;
        if (comma_due()) *p++ = ',';
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        out_.append(text, static_cast<std::size_t>(p - text));
    } else {
        before_value();
        append_string(out_, k);
        out_.push_back(':');
    }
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
    constexpr std::size_t short_text = 48;
    if (s.size() > short_text || !needs_no_escape(s)) {
        before_value();
        append_string(out_, s);
        return;
    }
    char text[short_text + 3];
    char* p = text;
    if (comma_due()) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    out_.append(text, static_cast<std::size_t>(p - text));
}

void JsonWriter::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace tessaly
