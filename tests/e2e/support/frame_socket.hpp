// A client socket below every library: connected from a chosen source address
// or with a tiny receive buffer, it upgrades with a hand-written handshake and
// then trades WebSocket frames written byte by byte, broken ones included.
// Every wait is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.hpp"

namespace tessaly::e2e {

struct SocketOptions {
    std::string host = "127.0.0.1";
    std::optional<std::string> source{};  // local address to bind before connecting
    std::optional<int> receive_buffer{};  // SO_RCVBUF, set before connecting
    Millis timeout = backstop;            // for the connect
};

// One frame as the server sent it.
struct Frame {
    bool fin = true;
    unsigned opcode = 0;
    std::string payload;
    bool compressed = false;  // RSV1: permessage-deflate
};

namespace opcode {
inline constexpr unsigned continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9,
                          pong = 0xA;
}

class FrameSocket {
public:
    // Connects to host:port; throws std::runtime_error when that fails in time.
    explicit FrameSocket(std::uint16_t port, SocketOptions options = {});
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    // Sends a valid handshake for "/" (with `headers`, each line ending in
    // CRLF) and reads the head of the answer; true on a 101.
    bool upgrade(Millis timeout = backstop, std::string_view headers = {});
    // The head of the server's answer to upgrade(), up to its blank line.
    const std::string& upgrade_answer() const { return upgrade_answer_; }
    // Writes every byte; false when the peer is gone or the time runs out.
    bool send(std::string_view bytes, Millis timeout = backstop);
    // Everything up to and including `delimiter`; nothing on timeout or close.
    std::optional<std::string> read_until(std::string_view delimiter, Millis timeout = backstop);

    // The next frame; nothing on timeout, close or a frame no server may send.
    std::optional<Frame> read_frame(Millis timeout = backstop);
    // The payload of the next text frame, skipping other frames.
    std::optional<std::string> next_text(Millis timeout = backstop);
    // The next text whose "t" is `type`, skipping everything else.
    std::optional<std::string> next_of(std::string_view type, Millis timeout = backstop);
    // Sends a masked "join" and returns the answer (a "welcome" or a "deny").
    std::optional<std::string> join(std::string_view name,
                                    std::optional<std::string_view> pass = {},
                                    Millis timeout = backstop);

    // True once the server ends the TCP connection, skipping frames still
    // coming; a Close frame met on the way is kept in close_code().
    bool wait_closed(Millis timeout = backstop);
    // The status code of the server's Close frame, once one was read.
    std::optional<unsigned> close_code() const { return close_code_; }

    int fd() const { return fd_; }
    void close();

private:
    // Appends what arrives to the buffer; false on timeout, end or error.
    bool fill(Millis timeout);

    int fd_ = -1;
    std::string in_;
    std::string upgrade_answer_;
    bool ended_ = false;
    std::optional<unsigned> close_code_;
};

// A valid handshake request for "/", with `headers` (each line ending in CRLF) added.
std::string handshake_request(std::string_view headers = {});
// A client frame: masked unless told otherwise, any opcode and FIN bit.
std::string client_frame(unsigned opcode, std::string_view payload, bool fin = true,
                         bool masked = true);
// Only the head of a masked client frame announcing `length` payload bytes.
std::string client_frame_head(unsigned opcode, std::uint64_t length, bool fin = true);
// A masked Close frame with a status code.
std::string client_close(unsigned code);

}  // namespace tessaly::e2e
