/*
 * Parses a client's list of extension offers and turns the first acceptable permessage-deflate
 * offer into the text of the answer. The whole list is parsed before any offer is judged, so a
 * syntax error anywhere, even in another extension's offer, leaves nothing agreed. Offers are then
 * tried in the client's order: one that cannot be honoured is passed over and the next gets its
 * turn.
 */
#include "connection/permessage_deflate.hpp"

#include <boost/beast/core/string.hpp>
#include <cctype>
#include <cstddef>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

struct Param {
    std::string name;
    // Empty for a bare name. A name followed by "=" and nothing never gets this far: the parser
    // refuses it.
    std::optional<std::string> value;  // unquoted
};

struct Offer {
    std::string name;
    std::vector<Param> params;
};

// RFC 7230's tchar.
bool is_token_char(char c) {
    // isalnum is undefined for negative values, which a plain char above 127 can have.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Reads `extension *( ";" extension-param )` lists separated by commas, with
// optional white space around every separator and empty list elements
// allowed, as RFC 7230's #rule has them.
class OfferParser {
public:
    explicit OfferParser(std::string_view text) : text_(text) {}

    // An empty list means nothing was offered, nullopt a syntax error. For example, "a; b=1, , c"
    // gives a with the parameter b=1, then c with none. The position is not rewound, so a parser
    // serves for one call.
    std::optional<std::vector<Offer>> parse() {
        std::vector<Offer> offers;
        for (;;) {
            skip_space();
            if (at_end()) return offers;
            if (peek() == ',') {
                ++at_;
                continue;
            }
            Offer offer;
            if (!token(offer.name)) return std::nullopt;
            for (;;) {
                skip_space();
                // The comma stays unread for the outer loop, which steps over it just as it does
                // for an empty element.
                if (at_end() || peek() == ',') break;
                if (peek() != ';') return std::nullopt;
                ++at_;
                skip_space();
                Param param;
                if (!token(param.name)) return std::nullopt;
                skip_space();
                if (!at_end() && peek() == '=') {
                    ++at_;
                    skip_space();
                    std::string value;
                    if ((!at_end() && peek() == '"') ? !quoted(value) : !token(value))
                        return std::nullopt;
                    param.value = std::move(value);
                }
                offer.params.push_back(std::move(param));
            }
            offers.push_back(std::move(offer));
        }
    }

private:
    bool at_end() const { return at_ == text_.size(); }
    // Needs !at_end() first: a string_view has no terminator to stop at.
    char peek() const { return text_[at_]; }
    void skip_space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) ++at_;
    }
    // Takes the longest run of token characters and fails when there is none, which is how "a;"
    // and "a; b=" are refused.
    bool token(std::string& out) {
        const std::size_t from = at_;
        while (!at_end() && is_token_char(peek())) ++at_;
        out.assign(text_.substr(from, at_ - from));
        return at_ > from;
    }
    // A quoted-string whose content, unquoted, must still be a token
    // (RFC 6455, 9.1).
    bool quoted(std::string& out) {
        ++at_;  // the opening quote
        out.clear();
        while (!at_end() && peek() != '"') {
            // The backslash is dropped and the next character taken as it stands, so an escaped
            // quote does not end the string; the token check below then refuses it.
            if (peek() == '\\') {
                ++at_;
                if (at_end()) return false;
            }
            out.push_back(peek());
            ++at_;
        }
        if (at_end()) return false;
        ++at_;  // the closing quote
        if (out.empty()) return false;
        for (char c : out)
            if (!is_token_char(c)) return false;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// 8 to 15, in decimal without a leading zero.
std::optional<int> window_bits(const std::string& value) {
    // Two digits at most also keep the sum below from overflowing: "15" gives 1 * 10 + 5 = 15,
    // while "08" is refused here and "16" by the range check.
    if (value.empty() || value.size() > 2 || value[0] == '0') return std::nullopt;
    int bits = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        bits = bits * 10 + (c - '0');
    }
    if (bits < 8 || bits > 15) return std::nullopt;
    return bits;
}

// The answer for one offer of permessage-deflate, or nothing when the server
// cannot honour it.
std::optional<std::string> answer_for(const Offer& offer) {
    bool seen_server_no_takeover = false, seen_client_no_takeover = false;
    bool seen_server_bits = false, seen_client_bits = false;
    // Only server_max_window_bits adds to this text; the other parameters are checked and leave it
    // unchanged.
    std::string answer(permessage_deflate_answer);
    for (const Param& p : offer.params) {
        const auto is = [&](std::string_view name) { return boost::beast::iequals(p.name, name); };
        bool* seen = nullptr;
        if (is("server_no_context_takeover") || is("client_no_context_takeover")) {
            if (p.value) return std::nullopt;
            seen = is("server_no_context_takeover") ? &seen_server_no_takeover
                                                    : &seen_client_no_takeover;
        } else if (is("server_max_window_bits")) {
            // The client's inflater needs no more than this window; ours is
            // the largest, so only 15 can be honoured.
            const auto bits = p.value ? window_bits(*p.value) : std::nullopt;
            // A server_max_window_bits without a value ends here too.
            if (!bits || *bits != 15) return std::nullopt;
            seen = &seen_server_bits;
            answer += "; server_max_window_bits=15";
        } else if (is("client_max_window_bits")) {
            // Any window the client compresses with is inflated with ours.
            if (p.value && !window_bits(*p.value)) return std::nullopt;
            seen = &seen_client_bits;
        } else {
            // An unknown parameter refuses this offer alone; the caller goes on to the next. Every
            // branch that reaches the check below has set seen, so it is never null there.
            return std::nullopt;
        }
        if (*seen) return std::nullopt;  // a parameter given twice
        *seen = true;
    }
    return answer;
}

}  // namespace

std::optional<std::string> answer_deflate_offers(std::string_view offers) {
    const auto parsed = OfferParser(offers).parse();
    if (!parsed) return std::nullopt;
    for (const Offer& offer : *parsed) {
        if (!boost::beast::iequals(offer.name, permessage_deflate_name)) continue;
        if (auto answer = answer_for(offer)) return answer;
    }
    return std::nullopt;
}

}  // namespace tessaly
