// The upgraded connections whose players have not sent their "join" yet,
// oldest first, by address. Before its "join" a connection costs the server
// a socket and its buffers and gives nothing back, so their number, their
// size and their time are bounded, and one address cannot take the whole
// pool from the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "game/outbox.hpp"

namespace tessaly {

// How long an upgraded connection may go without a "join". A client sends
// its "join" as soon as the upgrade is answered; a minute is room for a
// player typing a password into a client that asks only then.
inline constexpr auto join_deadline = std::chrono::seconds(60);

// Connections without a "join", at most, on the whole server. Far more than
// a storm of real joins has waiting at once (they are admitted within
// milliseconds), far fewer than the descriptors the server may hold.
inline constexpr std::size_t max_unjoined_connections = 512;

// Of those, at most this many from one address (an IPv6 address counts by
// its /64, what one home or host is given): room for a household or a club
// behind one router joining at once, a sixteenth of the pool.
inline constexpr std::size_t max_unjoined_per_address = 32;

// The largest message a connection may send before its "join": a join's
// worth, with room for long names and passwords, every character escaped.
inline constexpr std::size_t max_unjoined_message = 16 * 1024;

// The key by which connections from one place are counted: the address as
// given, an IPv6 one cut to its /64 ("2001:db8:1:2::/64").
std::string address_key(std::string_view address);

class UnjoinedConnections {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;

    explicit UnjoinedConnections(std::size_t cap = max_unjoined_connections,
                                 Clock::duration deadline = join_deadline,
                                 std::size_t per_address = max_unjoined_per_address);

    // From any thread: notes a connection from `address` that has just been
    // upgraded. Past the cap of its address that address's oldest is ended
    // (its disconnect()); past the cap of the whole server, the oldest of the
    // address that holds the most.
    Ticket add(std::weak_ptr<Outbox> connection, std::string_view address,
               Clock::time_point now = Clock::now());
    // From any thread: the connection's "join" arrived, or it has ended. A
    // ticket already removed, or ended here, is ignored.
    void remove(Ticket ticket);
    // From any thread: ends every connection noted longer than the deadline ago.
    void close_expired(Clock::time_point now = Clock::now());

    std::size_t size() const;

private:
    struct Entry {
        Clock::time_point since;
        std::weak_ptr<Outbox> connection;
        std::string address;  // its address_key
    };

    // Forgets the connection; the one to end.
    std::weak_ptr<Outbox> take(Ticket ticket);
    // The oldest connection of the address with the most (the oldest of
    // those, when several hold as many).
    Ticket most_crowded_oldest() const;

    const std::size_t cap_;
    const Clock::duration deadline_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::map<Ticket, Entry> entries_;  // tickets grow, so the first is the oldest
    std::unordered_map<std::string, std::set<Ticket>> by_address_;
    Ticket next_ticket_ = 0;
};

}  // namespace tessaly
