// Requests written byte for byte over a plain TCP connection, for the cases a
// proper client would never send: HTTP/1.0, odd handshakes, several requests
// on one connection, and raw WebSocket frames after a 101.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace tessaly::e2e {

struct HttpReply {
    unsigned status = 0;
    unsigned version = 0;                                      // 10 or 11
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // The value of the first header of that name (any letter case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
public:
    // Throws std::runtime_error when host:port does not accept in time; the
    // host is an IP address ("::1" for IPv6 loopback).
    explicit RawConnection(std::uint16_t port, Millis timeout = backstop,
                           std::string_view host = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // One whole response (head and body); nothing on timeout, close or garbage.
    std::optional<HttpReply> read_reply(Millis timeout = backstop);
    // Exactly n bytes, beginning with any already read past the last reply.
    std::optional<std::string> read_bytes(std::size_t n, Millis timeout = backstop);
    // True when the server closes the connection (before anything else arrives).
    bool wait_eof(Millis timeout = backstop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a new connection, its one reply.
std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view request,
                                       std::string_view host = "127.0.0.1");

// A client's text frame (masked, as RFC 6455 requires of clients); payloads up to 125 bytes.
std::string masked_text_frame(std::string_view payload);
// Reads one unmasked frame from the server and returns its payload when it is
// a whole text frame.
std::optional<std::string> read_text_frame(RawConnection& c, Millis timeout = backstop);

}  // namespace tessaly::e2e
