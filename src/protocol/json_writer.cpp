#include "protocol/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessaly {

namespace {

template <class Int>
void append_integer(std::string& out, Int value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out.append(buf, end);
}

// Plain decimal from the shortest significant digits and the decimal
// exponent of the first digit: 1234567.0, 12.5, 0.00001.
void append_plain(std::string& out, std::string_view digits, int exponent) {
    const int n = static_cast<int>(digits.size());
    const int before_point = exponent + 1;
    if (before_point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-before_point), '0');
        out.append(digits);
    } else if (before_point >= n) {
        out.append(digits);
        out.append(static_cast<std::size_t>(before_point - n), '0');
        out.append(".0");
    } else {
        out.append(digits.substr(0, static_cast<std::size_t>(before_point)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(before_point)));
    }
}

// One digit, further digits after a point only when there are any, then the
// signed exponent without leading zeros: 1e+16, 2.5e-7.
void append_exponent(std::string& out, std::string_view digits, int exponent) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits.substr(1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    append_integer(out, std::abs(exponent));
}

constexpr char hex_digits[] = "0123456789abcdef";

// The escape for one byte, or nothing when it is written as it stands.
std::string_view escape_of(unsigned char c, char (&buf)[6]) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: break;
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

void append_number(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    if (d == 0) {
        out.append(std::signbit(d) ? "-0.0" : "0.0");
        return;
    }
    // Shortest round-trip digits as d.ddde±x; the point is placed anew below.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;  // 32 bytes hold the longest form, -2.2250738585072014e-308
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    int exponent = 0;
    const char* exp_begin = text.data() + e + 1;
    if (*exp_begin == '+') ++exp_begin;
    std::from_chars(exp_begin, text.data() + text.size(), exponent);

    char digit_buf[24];
    std::size_t n = 0;
    for (char c : text.substr(0, e))
        if (c != '.') digit_buf[n++] = c;
    const std::string_view digits(digit_buf, n);

    // [0.00001, 1e16) in magnitude: the first digit's exponent is -5..15.
    if (exponent >= -5 && exponent <= 15)
        append_plain(out, digits, exponent);
    else
        append_exponent(out, digits, exponent);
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

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    const int level = depth_ - 1;
    if (level < 64) {
        const std::uint64_t bit = std::uint64_t{1} << level;
        if (has_element_ & bit) out_.push_back(',');
        has_element_ |= bit;
    } else if (out_.back() != '[' && out_.back() != '{') {
        out_.push_back(',');
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    if (depth_ < 64) has_element_ &= ~(std::uint64_t{1} << depth_);
    ++depth_;
}

void JsonWriter::end_object() {
    out_.push_back('}');
    --depth_;
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    if (depth_ < 64) has_element_ &= ~(std::uint64_t{1} << depth_);
    ++depth_;
}

void JsonWriter::end_array() {
    out_.push_back(']');
    --depth_;
}

void JsonWriter::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.push_back(':');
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
    before_value();
    append_integer(out_, i);
}

void JsonWriter::unsigned_integer(std::uint64_t u) {
    before_value();
    append_integer(out_, u);
}

void JsonWriter::number(double d) {
    before_value();
    append_number(out_, d);
}

void JsonWriter::string(std::string_view s) {
    before_value();
    append_string(out_, s);
}

void JsonWriter::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace tessaly
