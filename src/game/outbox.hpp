// The sending end of one connection's outbound queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessaly {

// One serialised server message. A broadcast hands every recipient the same
// immutable buffer.
using SharedText = std::shared_ptr<const std::string>;

inline SharedText make_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// Pushing never waits and never fails visibly: once the connection's writer
// has gone, texts are discarded.
class Outbox {
public:
    virtual ~Outbox() = default;
    virtual void send(SharedText text) = 0;
    // Ends the connection as a failed one (one that did not join in time): the socket
    // closes and the connection's own leave steps follow.
    virtual void disconnect() {}
    // Ends the connection politely: after the texts already pushed, a Close
    // frame with `code` and `reason` (cut to what a Close frame can carry);
    // the connection ends within a bounded time whether or not the peer
    // answers, and its own leave steps follow.
    virtual void close(std::uint16_t code, std::string reason) {
        (void)code;
        (void)reason;
        disconnect();
    }
};

using OutboxPtr = std::shared_ptr<Outbox>;

}  // namespace tessaly
