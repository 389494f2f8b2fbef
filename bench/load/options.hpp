// The load tool's command line: what to connect to, how many players, how
// fast they arrive, how long they stay and what they send.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessaly::load {

// A ws:// address split for the client: host, port and request target.
struct WsUrl {
    std::string host;
    std::string port = "80";
    std::string target = "/";
};

struct LoadOptions {
    std::string url = "ws://127.0.0.1:8080/";
    WsUrl endpoint{"127.0.0.1", "8080", "/"};
    unsigned players = 10;
    double ramp = 50.0;        // players started per second
    double duration_s = 10.0;  // after the last player has started
    unsigned threads = 4;
    std::optional<std::string> password;  // sent as "pass" only when given
    std::string name_prefix = "lt";
    double pos_hz = 10.0;
    double ping_hz = 1.0;
    double set_hz = 0.0;
    double chat_hz = 0.0;
    double snap_tolerance_ms = 50.0;  // a snap interval above 100 ms + this is late
    std::optional<int> server_pid;
    bool compression = false;  // offer permessage-deflate, and compress what is sent
    bool json = false;
};

// Asked for --help: print the usage on standard output and exit 0.
struct HelpRequested {};

struct OptionsError {
    std::string what;
};

// A ws://host[:port][/target] address; nothing for any other form.
std::optional<WsUrl> parse_ws_url(std::string_view url);

// Reads the arguments after the program name. Every option takes one value
// except --json, --compression and --help; values are checked for range.
std::variant<LoadOptions, HelpRequested, OptionsError> parse_options(
    std::span<const std::string_view> args);

// The usage text, ending with a line feed.
std::string usage_text();

// The name of player `index`: the prefix and the index in decimal.
std::string player_name(const LoadOptions& o, unsigned index);

}  // namespace tessaly::load
