/*
 * Holds weak references to connections in ticket order and ends the oldest when there are too many
 * or they have waited too long. add() gives out the ticket that remove() takes back. Both paths
 * that end connections move them out of the map under the mutex and disconnect them after
 * releasing it.
 */
#include "connection/unjoined_connections.hpp"

#include <utility>
#include <vector>

namespace tessaly {

namespace {

// Outside the registry's lock: disconnect() only posts to the connection's strand.
void end_all(const std::vector<std::weak_ptr<Outbox>>& connections) {
    for (const auto& weak : connections) {
        // A connection that is already gone is skipped; a live one is kept alive through the call.
        if (auto connection = weak.lock()) connection->disconnect();
    }
}

}  // namespace

UnjoinedConnections::UnjoinedConnections(std::size_t cap, Clock::duration deadline)
    : cap_(cap), deadline_(deadline) {}

UnjoinedConnections::Ticket UnjoinedConnections::add(std::weak_ptr<Outbox> connection,
                                                     Clock::time_point now) {
    std::vector<std::weak_ptr<Outbox>> evicted;
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        entries_.emplace(ticket, Entry{now, std::move(connection)});
        // With a cap of 512 the 513th entry pushes out the first.
        while (entries_.size() > cap_) {
            evicted.push_back(std::move(entries_.begin()->second.connection));
            entries_.erase(entries_.begin());
        }
    }
    end_all(evicted);
    return ticket;
}

void UnjoinedConnections::remove(Ticket ticket) {
    std::lock_guard lock(mutex_);
    entries_.erase(ticket);
}

void UnjoinedConnections::close_expired(Clock::time_point now) {
    std::vector<std::weak_ptr<Outbox>> expired;
    {
        std::lock_guard lock(mutex_);
        // Stops at the first entry still within the deadline, without scanning those noted after
        // it. One exactly deadline_ old goes too.
        while (!entries_.empty() && now - entries_.begin()->second.since >= deadline_) {
            expired.push_back(std::move(entries_.begin()->second.connection));
            entries_.erase(entries_.begin());
        }
    }
    end_all(expired);
}

std::size_t UnjoinedConnections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tessaly
