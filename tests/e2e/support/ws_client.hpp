// A WebSocket client of the server: messages are read continuously on a
// thread of the client's own and wait in a queue, so every receive has a
// deadline and the connection stays usable after one runs out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace tessaly::e2e {

struct WsOptions {
    std::string host = "127.0.0.1";       // an IP address: "::1" for IPv6 loopback
    std::optional<std::string> source{};  // local address to bind before connecting (127.0.0.50)
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers{};  // added to the handshake
    Millis timeout = backstop;                                   // connect and handshake
};

// The status code and reason of the server's Close frame.
struct CloseFrame {
    unsigned code = 0;
    std::string reason;
};

class WsClient {
public:
    // Connects to the host's port and completes the handshake; throws
    // std::runtime_error when either fails or runs out of time.
    explicit WsClient(std::uint16_t port, WsOptions options = {});
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // The server's 101 answer (its body is empty).
    const HttpReply& handshake() const;

    // Queues one text message; messages go out in the order sent.
    void send(std::string text);
    // The same for a binary message, and for a WebSocket ping frame.
    void send_binary(std::string bytes);
    void send_ws_ping();

    // The next text message; nothing when none came in time or the connection ended.
    std::optional<std::string> next(Millis timeout = backstop);
    // The next message that is not one of the ticker's ("snap", "time").
    std::optional<std::string> next_game(Millis timeout = backstop);
    // The next message whose "t" is `type`, skipping all others.
    std::optional<std::string> next_of(std::string_view type, Millis timeout = backstop);

    // Sends a "ping" and returns every non-ticker message that arrived before
    // its "pong": since the server handles one connection's messages in
    // order, everything caused by what was sent earlier is in there. Nothing
    // when the "pong" did not come in time.
    std::optional<std::vector<std::string>> sync(Millis timeout = backstop);

    // Sends "join" and returns the answer (a "welcome" or a "deny").
    std::optional<std::string> join(std::string_view name,
                                    std::optional<std::string_view> pass = {},
                                    Millis timeout = backstop);

    // True once the server has ended the connection (Close frame or TCP end),
    // skipping whatever messages are still queued.
    bool wait_closed(Millis timeout = backstop);
    bool closed() const;
    // The server's Close frame, once the connection has ended with one.
    std::optional<CloseFrame> close_frame() const;

    void close();  // a Close frame, as a well-behaved client leaves
    void drop();   // the TCP connection ends without a Close frame

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::e2e
