/*
 * Reads a compact "pos" message in one pass over its text. decode_compact_pos moves a Cursor past
 * the fixed opening, then past a comma, a key and a value at a time until the closing brace,
 * marking each field in a bit mask. When a Cursor reader meets text outside the compact form, the
 * whole attempt ends in nullopt.
 */
#include "protocol/compact_pos.hpp"

#include <charconv>
#include <cstring>
#include <system_error>

namespace tessaly {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Points into the caller's text without owning it, so the text must outlive the cursor.
class Cursor {
public:
    explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }

    bool eat(std::string_view literal) {
        if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
            std::memcmp(p_, literal.data(), literal.size()) != 0)
            return false;
        p_ += literal.size();
        return true;
    }

    // A number by JSON's grammar, as the nearest double. False for anything
    // else, and for a magnitude beyond the doubles, which the general reader
    // handles its own way.
    bool number(double& out) {
        // The grammar is checked before from_chars, which alone would also take forms JSON
        // forbids, such as "inf" or "01". Of "01" only the 0 is taken here, and the 1 left over
        // then fails where a comma or brace is due.
        const char* p = p_;
        if (p != end_ && *p == '-') ++p;
        if (p == end_) return false;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p != end_ && is_digit(*p)) ++p;
        } else {
            return false;
        }
        if (p != end_ && *p == '.') {
            const char* first = ++p;
            while (p != end_ && is_digit(*p)) ++p;
            if (p == first) return false;
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != end_ && (*p == '+' || *p == '-')) ++p;
            const char* first = p;
            while (p != end_ && is_digit(*p)) ++p;
            if (p == first) return false;
        }
        const auto [ptr, ec] = std::from_chars(p_, p, out);
        if (ec != std::errc() || ptr != p) return false;
        p_ = p;
        return true;
    }

    // A string of printable ASCII without escapes.
    bool plain_string(std::string& out) {
        if (!eat("\"")) return false;
        const char* first = p_;
        while (p_ != end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++p_;
        }
        if (p_ == end_) return false;
        out.assign(first, p_);
        ++p_;
        return true;
    }

    // The key of the next member, with its quotes and colon: one or two characters.
    std::string_view short_key() {
        // The shortest key, "x": with its quotes and colon, takes four characters, so p_[2] and
        // p_[3] can be read. Length + 3 counts the quotes and colon: "yw": needs five, checked
        // before p_[4] is read. The empty result matches no field.
        if (end_ - p_ < 4 || *p_ != '"') return {};
        const std::size_t length = p_[2] == '"' ? 1 : p_[3] == '"' ? 2 : 0;
        if (length == 0 || static_cast<std::size_t>(end_ - p_) < length + 3 ||
            p_[length + 2] != ':')
            return {};
        std::string_view key(p_ + 1, length);
        p_ += length + 3;
        return key;
    }

private:
    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<client::Pos> decode_compact_pos(std::string_view text) {
    Cursor in(text);
    if (!in.eat(R"({"t":"pos")")) return std::nullopt;
    client::Pos pos;
    unsigned seen = 0;
    while (!in.eat("}")) {
        if (!in.eat(",")) return std::nullopt;
        const std::string_view key = in.short_key();
        unsigned bit = 0;
        bool ok = false;
        if (key == "d") {
            bit = 1;
            ok = in.plain_string(pos.d);
        } else {
            // Each branch sets the field's bit and yields its address; an unknown key leaves a
            // null pointer, which is tested before number uses it.
            double* field = key == "x"    ? (bit = 2, &pos.x)
                            : key == "y"  ? (bit = 4, &pos.y)
                            : key == "z"  ? (bit = 8, &pos.z)
                            : key == "yw" ? (bit = 16, &pos.yw)
                            : key == "pt" ? (bit = 32, &pos.pt)
                                          : nullptr;
            ok = field && in.number(*field);
        }
        if (!ok || (seen & bit)) return std::nullopt;
        seen |= bit;
    }
    // 63 is 1 + 2 + 4 + 8 + 16 + 32, all six fields. Text after the closing brace is refused as
    // well.
    if (!in.at_end() || seen != 63) return std::nullopt;
    return pos;
}

}  // namespace tessaly
