// The upgraded connections whose players have not been admitted yet, oldest
// first. Before its "join" a connection costs the server a socket and its
// buffers and gives nothing back, so their number and their time are bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "game/outbox.hpp"

namespace tessaly {

// How long an upgraded connection may go without an admitted "join". A client
// sends its "join" as soon as the upgrade is answered; a minute is room for a
// player typing a password into a client that asks only then.
inline constexpr auto join_deadline = std::chrono::seconds(60);

// Connections not yet admitted, at most, on the whole server. Far more than a
// storm of real joins has waiting at once (they are admitted within
// milliseconds), far fewer than the descriptors the server may hold.
inline constexpr std::size_t max_unjoined_connections = 512;

class UnjoinedConnections {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;

    explicit UnjoinedConnections(std::size_t cap = max_unjoined_connections,
                                 Clock::duration deadline = join_deadline);

    // From any thread: notes a connection that has just been upgraded. Past
    // the cap the oldest one noted is ended (its disconnect()).
    Ticket add(std::weak_ptr<Outbox> connection, Clock::time_point now = Clock::now());
    // From any thread: the connection was admitted or has ended. A ticket
    // already removed, or ended here, is ignored.
    void remove(Ticket ticket);
    // From any thread: ends every connection noted longer than the deadline ago.
    void close_expired(Clock::time_point now = Clock::now());

    std::size_t size() const;

private:
    struct Entry {
        Clock::time_point since;
        std::weak_ptr<Outbox> connection;
    };

    const std::size_t cap_;
    const Clock::duration deadline_;
    mutable std::mutex mutex_;
    std::map<Ticket, Entry> entries_;  // tickets grow, so the first is the oldest
    Ticket next_ticket_ = 0;
};

}  // namespace tessaly
