/*
 * Appends metrics to a caller's string as text exposition lines. A family starts with its HELP and
 * TYPE lines, and its samples must follow directly, since nothing here remembers which family is
 * open. Both sample overloads write the name and labels through head, then the value and a line
 * feed. A histogram goes through the same calls, one family and then a sample per line.
 */
#include "protocol/exposition.hpp"

#include <charconv>
#include <cmath>

namespace tessaly {

namespace {

// Backslash and line feed escaped; with `quotes`, the double quote as well
// (a label's value, not a help text).
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

template <class Number>
void append_number(std::string& out, Number n) {
    // The shortest text that reads back as the same number; 32 characters hold any double or
    // 64-bit integer.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

}  // namespace

void ExpositionText::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    append_escaped(out_, help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

// Writes the name, the labels and the space before the value. The opening brace serves as the
// first separator, so an empty list gives no braces at all.
void ExpositionText::head(std::string_view name, std::initializer_list<Label> labels) {
    out_ += name;
    if (labels.size() != 0) {
        char separator = '{';
        for (const Label& label : labels) {
            out_ += separator;
            out_ += label.name;
            out_ += "=\"";
            append_escaped(out_, label.value, true);
            out_ += '"';
            separator = ',';
        }
        out_ += '}';
    }
    out_ += ' ';
}

void ExpositionText::value(double v) {
    // to_chars would spell these nan and inf, not as the format does.
    if (std::isnan(v)) {
        out_ += "NaN";
    } else if (std::isinf(v)) {
        out_ += v > 0 ? "+Inf" : "-Inf";
    } else {
        append_number(out_, v);
    }
}

void ExpositionText::sample(std::string_view name, std::initializer_list<Label> labels, double v) {
    head(name, labels);
    value(v);
    out_ += '\n';
}

void ExpositionText::sample(std::string_view name, std::initializer_list<Label> labels,
                            std::uint64_t v) {
    head(name, labels);
    append_number(out_, v);
    out_ += '\n';
}

void ExpositionText::histogram(std::string_view name, std::string_view help,
                               const metrics::HistogramSnapshot& h) {
    family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    // The counts are taken as already cumulative and matched to the bounds by index, so
    // h.cumulative needs at least as many entries as h.bounds.
    for (std::size_t i = 0; i < h.bounds.size(); ++i) {
        std::string le;
        append_number(le, h.bounds[i]);
        sample(bucket, {{"le", le}}, h.cumulative[i]);
    }
    sample(bucket, {{"le", "+Inf"}}, h.count);
    sample(std::string(name) + "_sum", {}, h.sum);
    sample(std::string(name) + "_count", {}, h.count);
}

}  // namespace tessaly
