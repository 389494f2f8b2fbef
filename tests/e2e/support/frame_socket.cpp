/*
 * Speaks WebSocket by hand over a non-blocking TCP socket. Incoming bytes enter through fill,
 * which appends them to in_; read_until and read_frame cut finished pieces off its front, and
 * next_text, next_of and join filter what read_frame returns. upgrade has to come before any frame
 * is read, so that in_ begins at a frame boundary. Waiting methods turn their timeout into a
 * deadline and hand the remainder down, and ended_ tells a closed connection from a mere timeout.
 */
#include "support/frame_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/json_pick.hpp"

namespace tessaly::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Takes dotted addresses only, with no name lookup: "localhost" throws.
sockaddr_in ipv4(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + host);
    return a;
}

// Clamped at zero because poll takes a negative timeout as "wait forever".
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// append_head writes this key into the head and client_frame XORs the payload with it; the two
// must use the same bytes.
constexpr unsigned char mask_key[4] = {0x5a, 0x13, 0xc7, 0x88};

// Writes the shortest length form that fits, high byte first. A masked final text frame of 300
// bytes starts 81 fe 01 2c, followed by the four key bytes. The length is only announced here, so
// it need not match what is sent afterwards.
void append_head(std::string& f, unsigned op, std::uint64_t length, bool fin, bool masked) {
    f.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (op & 0x0f)));
    const unsigned char mask_bit = masked ? 0x80 : 0x00;
    if (length < 126) {
        f.push_back(static_cast<char>(mask_bit | length));
    } else if (length <= 0xffff) {
        f.push_back(static_cast<char>(mask_bit | 126));
        for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
    } else {
        f.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>(length >> shift));
    }
    if (masked)
        for (unsigned char m : mask_key) f.push_back(static_cast<char>(m));
}

}  // namespace

FrameSocket::FrameSocket(std::uint16_t port, SocketOptions options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Must come before connect, since TCP settles its window scaling during the connection
    // handshake.
    if (options.receive_buffer) {
        int size = *options.receive_buffer;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (options.source) {
        // Port 0 lets the kernel choose the local port.
        auto local = ipv4(*options.source, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind " + *options.source + ": " + std::strerror(errno));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    auto remote = ipv4(options.host, port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd_);
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        }
        // Writability only says that the attempt is over; SO_ERROR says whether it succeeded. On a
        // timeout `err` is still 0, which selects the "timeout" text below.
        pollfd p{fd_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, static_cast<int>(options.timeout.count())) != 1 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd_);
            throw std::runtime_error("connect to " + options.host + ":" + std::to_string(port) +
                                     " failed: " + (err ? std::strerror(err) : "timeout"));
        }
    }
}

FrameSocket::~FrameSocket() {
    close();
}

void FrameSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The kernel may take only part of the bytes, so the rest is retried after waiting for room.
// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
bool FrameSocket::send(std::string_view bytes, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, millis_left(deadline)) != 1) return false;
    }
    return true;
}

// Does at most one poll and one recv. True does not promise new bytes, since an interrupted recv
// also returns it, so callers loop and look at in_ again.
bool FrameSocket::fill(Millis timeout) {
    if (fd_ < 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        ended_ = true;  // end of stream or a reset
        return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> FrameSocket::read_until(std::string_view delimiter, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Searching the whole buffer each time finds a delimiter split across two receives. Bytes
        // after it stay in in_ for the next reader.
        if (auto at = in_.find(delimiter); at != std::string::npos) {
            std::string head = in_.substr(0, at + delimiter.size());
            in_.erase(0, head.size());
            return head;
        }
        if (Clock::now() >= deadline || !fill(Millis(millis_left(deadline)))) {
            // An interrupted poll also makes fill return false; with time left and the stream
            // open, the loop tries again.
            if (Clock::now() >= deadline || ended_) return std::nullopt;
        }
    }
}

std::string handshake_request(std::string_view headers) {
    return "GET / HTTP/1.1\r\nHost: tessaly\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(headers) + "\r\n";
}

// The timeout applies to the sending and to the reading separately. The answer is kept even when
// it is not a 101, so a refusal can be examined.
bool FrameSocket::upgrade(Millis timeout, std::string_view headers) {
    if (!send(handshake_request(headers), timeout)) return false;
    auto head = read_until("\r\n\r\n", timeout);
    upgrade_answer_ = head.value_or("");
    return head && head->starts_with("HTTP/1.1 101");
}

// Nothing leaves in_ until the whole frame is there, so a call that times out midway loses no
// bytes and a later one resumes. With a zero timeout only frames already buffered are returned.
std::optional<Frame> FrameSocket::read_frame(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    auto need = [&](std::size_t n) {
        while (in_.size() < n) {
            if (Clock::now() >= deadline) return false;
            if (!fill(Millis(millis_left(deadline))) && ended_) return false;
        }
        return true;
    };
    if (!need(2)) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    // The refused bytes stay at the front of in_, so later calls stop at them too.
    if (byte(1) & 0x80) return std::nullopt;  // a server never masks
    std::size_t head = 2;
    std::uint64_t length = byte(1) & 0x7f;
    if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (!need(2 + extra)) return std::nullopt;
        length = 0;
        // High byte first: after a 126, the bytes 01 2c give 300, and the payload starts at offset
        // 4.
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
        head += extra;
    }
    // The 64 MiB cap is tested before the addition, so a huge announced length can neither
    // overflow it nor be waited for.
    if (length > (64u << 20) || !need(head + length)) return std::nullopt;
    // Copied before the erase below, because byte() reads from in_. A compressed payload is
    // returned as it came, not inflated.
    Frame f{(byte(0) & 0x80) != 0, byte(0) & 0x0fu, in_.substr(head, length),
            (byte(0) & 0x40) != 0};
    in_.erase(0, head + length);
    // The code is the first two bytes, high byte first: 03 e8 is 1000. A Close without them leaves
    // close_code_ as it was.
    if (f.opcode == opcode::close && f.payload.size() >= 2)
        close_code_ = (static_cast<unsigned char>(f.payload[0]) << 8) |
                      static_cast<unsigned char>(f.payload[1]);
    return f;
}

std::optional<std::string> FrameSocket::next_text(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto f = read_frame(Millis(millis_left(deadline)));
        if (!f) return std::nullopt;
        // Fragments are not joined: a text frame without FIN is dropped like the other skipped
        // frames.
        if (f->opcode == opcode::text && f->fin) return f->payload;
    }
}

// Skipped texts are consumed, so waiting for a later type first loses the earlier ones.
std::optional<std::string> FrameSocket::next_of(std::string_view type, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto text = next_text(Millis(millis_left(deadline)));
        if (!text || type_of(*text) == type) return text;
    }
}

std::optional<std::string> FrameSocket::join(std::string_view name,
                                             std::optional<std::string_view> pass, Millis timeout) {
    std::string msg = "{\"t\":\"join\",\"name\":" + json_string(name);
    if (pass) msg += ",\"pass\":" + json_string(*pass);
    // The closing brace is added only here, after the optional "pass". The wait for the answer
    // gets a fresh deadline once the send is done.
    if (!send(client_frame(opcode::text, msg + "}"), timeout)) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto text = next_text(Millis(millis_left(deadline)));
        if (!text) return std::nullopt;
        auto t = type_of(*text);
        // Both answers end the wait, so the caller has to check which one it got.
        if (t == "welcome" || t == "deny") return text;
    }
}

bool FrameSocket::wait_closed(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ended_) {
        // Zero timeout: takes just the frames already buffered, which also records a Close code,
        // and leaves the waiting to fill below.
        while (read_frame(0ms)) {
        }
        if (in_.size() > (1u << 20)) in_.clear();  // not frames at all; only the end matters
        if (Clock::now() >= deadline) return false;
        fill(Millis(millis_left(deadline)));
    }
    return true;
}

std::string client_frame(unsigned op, std::string_view payload, bool fin, bool masked) {
    std::string f;
    // 14 is the longest head: 2 bytes, 8 of extended length and 4 of key.
    f.reserve(payload.size() + 14);
    append_head(f, op, payload.size(), fin, masked);
    const std::size_t start = f.size();
    f.append(payload);
    if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i)
            f[start + i] = static_cast<char>(f[start + i] ^ mask_key[i % 4]);
    return f;
}

std::string client_frame_head(unsigned op, std::uint64_t length, bool fin) {
    std::string f;
    append_head(f, op, length, fin, true);
    return f;
}

// The code goes out high byte first, as read_frame expects it: 1000 becomes 03 e8.
std::string client_close(unsigned code) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    return client_frame(opcode::close, payload);
}

}  // namespace tessaly::e2e
