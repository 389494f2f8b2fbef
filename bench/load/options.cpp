#include "options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "protocol/unicode.hpp"

namespace tessaly::load {

namespace {

// The server keeps the first 16 characters of a name, so longer names collide.
constexpr std::size_t max_name_scalars = 16;

// Accepts the text only when all of it is one finite number: "10x", "inf", "nan" and an empty text
// all give nothing.
std::optional<double> parse_double(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

std::optional<long long> parse_integer(std::string_view s) {
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool valid_port(std::string_view p) {
    auto n = parse_integer(p);
    return n && *n >= 1 && *n <= 65535;
}

// Fixed notation keeps the bounds in error messages readable: 100000 would otherwise come out in
// its shorter form, "1e+05".
std::string shortest(double d) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    (void)ec;  // 32 bytes hold every bound used here
    return std::string(buf, end);
}

// The number type a field stores, looking through std::optional.
template <class T>
struct Field {
    using type = T;
};
// Lets number_in cast to int for server_pid, which is an optional<int>; the assignment then fills
// the optional.
template <class T>
struct Field<std::optional<T>> {
    using type = T;
};

using Setter = std::function<std::optional<std::string>(LoadOptions&, std::string_view)>;

// A setter for a number in [lo, hi]; the error names the option and the range.
template <class T>
Setter number_in(T LoadOptions::*field, double lo, double hi, bool integral) {
    // For "--players 0" the value falls below lo, so the field stays as it was and the answer is
    // "an integer from 1 to 100000". The range check comes before the cast, so a field's type must
    // be able to hold both bounds.
    return [=](LoadOptions& o, std::string_view v) -> std::optional<std::string> {
        std::optional<double> d;
        if (integral) {
            if (auto i = parse_integer(v)) d = static_cast<double>(*i);
        } else {
            d = parse_double(v);
        }
        if (!d || *d < lo || *d > hi) {
            return std::string(integral ? "an integer" : "a number") + " from " + shortest(lo) +
                   " to " + shortest(hi);
        }
        o.*field = static_cast<typename Field<T>::type>(*d);
        return std::nullopt;
    };
}

// A rate in Hz: 0 turns the message off.
Setter rate(double LoadOptions::*field) {
    return number_in(field, 0, 1000, false);
}

const std::map<std::string_view, Setter>& setters() {
    static const std::map<std::string_view, Setter> table{
        {"--url",
         [](LoadOptions& o, std::string_view v) -> std::optional<std::string> {
             // The address is kept both as typed, for messages, and split, for connecting, so the
             // two must be set together.
             auto u = parse_ws_url(v);
             if (!u) return "ws://host[:port][/path]";
             o.url = std::string(v);
             o.endpoint = *u;
             return std::nullopt;
         }},
        {"--players", number_in(&LoadOptions::players, 1, 100000, true)},
        {"--ramp", number_in(&LoadOptions::ramp, 0.001, 1000000, false)},
        {"--duration", number_in(&LoadOptions::duration_s, 0.001, 86400, false)},
        {"--threads", number_in(&LoadOptions::threads, 1, 256, true)},
        {"--password",
         [](LoadOptions& o, std::string_view v) -> std::optional<std::string> {
             if (!is_valid_utf8(v)) return "valid UTF-8";
             o.password = std::string(v);
             return std::nullopt;
         }},
        {"--name-prefix",
         [](LoadOptions& o, std::string_view v) -> std::optional<std::string> {
             if (!is_valid_utf8(v)) return "valid UTF-8";
             o.name_prefix = std::string(v);
             return std::nullopt;
         }},
        {"--pos-hz", rate(&LoadOptions::pos_hz)},
        {"--ping-hz", rate(&LoadOptions::ping_hz)},
        {"--set-hz", rate(&LoadOptions::set_hz)},
        {"--chat-hz", rate(&LoadOptions::chat_hz)},
        {"--snap-tolerance-ms", number_in(&LoadOptions::snap_tolerance_ms, 0, 10000, false)},
        {"--server-pid", number_in(&LoadOptions::server_pid, 1, 4194304, true)},
    };
    return table;
}

// Checks that need more than one option: every name must stay whole on the server.
std::optional<std::string> check_names(const LoadOptions& o) {
    // The last index has the most digits, so testing one name covers them all. A 12-character
    // prefix fits with 10000 players ("9999" makes 16) but not with 10001 ("10000" makes 17). The
    // range of --players starts at 1, so the subtraction cannot wrap.
    const std::string longest = player_name(o, o.players - 1);
    // The limit counts characters while the sizes compared are in bytes; they are equal only when
    // nothing was cut.
    if (first_scalars(longest, max_name_scalars).size() != longest.size()) {
        return "--name-prefix \"" + o.name_prefix + "\" is too long: the name \"" + longest +
               "\" has more than 16 characters, and the server would cut it";
    }
    return std::nullopt;
}

}  // namespace

std::optional<WsUrl> parse_ws_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    WsUrl out;
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
    if (authority.empty()) return std::nullopt;

    std::string_view host, port;
    if (authority.front() == '[') {  // [IPv6 address] or [IPv6 address]:port
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
        if (!rest.empty() && port.empty()) return std::nullopt;
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        if (host.empty() || host.find_first_of(" @[]") != std::string_view::npos)
            return std::nullopt;
    }
    if (!port.empty()) {
        if (!valid_port(port)) return std::nullopt;
        out.port = std::string(port);
    }
    out.host = std::string(host);
    return out;
}

std::variant<LoadOptions, HelpRequested, OptionsError> parse_options(
    std::span<const std::string_view> args) {
    for (std::string_view a : args) {
        if (a == "--help" || a == "-h") return HelpRequested{};
    }
    LoadOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (a == "--compression") {
            o.compression = true;
            continue;
        }
        const auto it = setters().find(a);
        if (it == setters().end()) return OptionsError{"unknown option \"" + std::string(a) + "\""};
        if (i + 1 == args.size()) return OptionsError{std::string(a) + " needs a value"};
        const std::string_view v = args[++i];
        if (auto expected = it->second(o, v)) {
            return OptionsError{std::string(a) + " \"" + std::string(v) + "\": expected " +
                                *expected};
        }
    }
    if (auto bad = check_names(o)) return OptionsError{*bad};
    return o;
}

std::string usage_text() {
    return "usage: tessaly-bench [options]\n"
           "Connects simulated players to a Tessaly server and reports what they saw.\n"
           "\n"
           "  --url ws://HOST:PORT/    server address (ws://127.0.0.1:8080/)\n"
           "  --players N              players to connect (10)\n"
           "  --ramp PER_SECOND        players started per second (50)\n"
           "  --duration SECONDS       measuring time after the last start (10)\n"
           "  --threads T              client threads (4)\n"
           "  --password P             password sent with every join (none)\n"
           "  --name-prefix S          names are S0, S1, ... at most 16 characters (lt)\n"
           "  --pos-hz R               position updates per player and second (10)\n"
           "  --ping-hz R              pings per player and second (1)\n"
           "  --set-hz R               block edits per player and second (0)\n"
           "  --chat-hz R              chat lines per player and second (0)\n"
           "  --snap-tolerance-ms MS   a snap interval above 100 ms + MS is late (50)\n"
           "  --server-pid PID         sample the server's CPU time and memory\n"
           "  --compression            offer permessage-deflate, as browsers do\n"
           "  --json                   write the report as JSON\n"
           "  --help                   show this text\n"
           "\n"
           "Exit status: 0 when the run ended with players admitted, 1 when the server\n"
           "could not be reached or admitted nobody, 2 for bad arguments.\n";
}

std::string player_name(const LoadOptions& o, unsigned index) {
    return o.name_prefix + std::to_string(index);
}

}  // namespace tessaly::load
