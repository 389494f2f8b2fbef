// The sending end of one connection's outbound queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tessaly {

// How soon a text must be written once it is handed over.
enum class Delivery : std::uint8_t {
    // With relay batching on, it may wait for the connection's next write.
    relayed,
    // Written at once, taking with it whatever waits ahead of it (the snap).
    at_once,
};

// One serialised server message. A broadcast hands every recipient the same
// immutable object; the forms the connections write beside the text (its
// compressed frame) are made from it once, by whichever needs one first.
class OutText {
public:
    explicit OutText(std::string text, Delivery delivery = Delivery::relayed)
        : text_(std::move(text)), delivery_(delivery) {}
    OutText(const OutText&) = delete;
    OutText& operator=(const OutText&) = delete;

    const std::string& str() const { return text_; }
    std::size_t size() const { return text_.size(); }
    Delivery delivery() const { return delivery_; }

    // The compressed frame, `make(str())` the first time it is asked for
    // (from any thread; callers at the same time wait for that one), then the
    // same bytes. Empty means the plain frame serves.
    template <class Make>
    const std::string& compressed_frame(Make&& make) const {
        std::call_once(compressed_once_, [&] { compressed_ = make(text_); });
        return compressed_;
    }

private:
    const std::string text_;
    const Delivery delivery_;
    mutable std::once_flag compressed_once_;
    mutable std::string compressed_;
};

using SharedText = std::shared_ptr<const OutText>;

inline SharedText make_text(std::string text, Delivery delivery = Delivery::relayed) {
    return std::make_shared<const OutText>(std::move(text), delivery);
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
