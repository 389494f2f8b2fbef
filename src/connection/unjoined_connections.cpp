/*
 * Keeps the connections still waiting for their join in two indexes under one mutex: by ticket,
 * which is also by age, and by address. add and close_expired pick the connections to end under
 * the lock, take them out of both indexes, and disconnect them after releasing it. A ticket stands
 * in both indexes or in neither, and an address without tickets has no set.
 */
#include "connection/unjoined_connections.hpp"

#include <boost/asio/ip/address.hpp>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

// Outside the registry's lock: disconnect() only posts to the connection's strand.
void end_all(const std::vector<std::weak_ptr<Outbox>>& connections) {
    for (const auto& weak : connections) {
        // A connection that is already gone needs no ending.
        if (auto connection = weak.lock()) connection->disconnect();
    }
}

}  // namespace

std::string address_key(std::string_view address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
    // Text that does not parse as an address is still counted, under itself.
    if (ec || !parsed.is_v6()) return std::string(address);
    const auto v6 = parsed.to_v6();
    // IPv4 addresses mapped into IPv6 count as plain IPv4. Cut to a /64 they would all share one
    // key.
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // The first 8 of the 16 bytes are the /64 prefix; the rest is zeroed.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

UnjoinedConnections::UnjoinedConnections(std::size_t cap, Clock::duration deadline,
                                         std::size_t per_address)
    : cap_(cap), deadline_(deadline), per_address_(per_address) {}

UnjoinedConnections::Ticket UnjoinedConnections::add(std::weak_ptr<Outbox> connection,
                                                     std::string_view address,
                                                     Clock::time_point now) {
    std::vector<std::weak_ptr<Outbox>> evicted;
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        std::string key = address_key(address);
        auto& mine = by_address_[key];
        mine.insert(ticket);
        entries_.emplace(ticket, Entry{now, std::move(connection), std::move(key)});
        // Each add brings one ticket and trims at once, so a single eviction is enough: with a
        // limit of 32, the 33rd connection ends the first.
        if (mine.size() > per_address_) evicted.push_back(take(*mine.begin()));
        while (entries_.size() > cap_) evicted.push_back(take(most_crowded_oldest()));
    }
    end_all(evicted);
    return ticket;
}

UnjoinedConnections::Ticket UnjoinedConnections::most_crowded_oldest() const {
    const std::set<Ticket>* most = nullptr;
    for (const auto& [key, tickets] : by_address_) {
        if (!most || tickets.size() > most->size() ||
            (tickets.size() == most->size() && *tickets.begin() < *most->begin()))
            most = &tickets;
    }
    // Needs at least one entry; add calls it only while the count is above the cap.
    return *most->begin();
}

std::weak_ptr<Outbox> UnjoinedConnections::take(Ticket ticket) {
    auto it = entries_.find(ticket);
    // Normal for a ticket evicted or expired before its owner calls remove.
    if (it == entries_.end()) return {};
    auto from = by_address_.find(it->second.address);
    from->second.erase(ticket);
    if (from->second.empty()) by_address_.erase(from);
    std::weak_ptr<Outbox> connection = std::move(it->second.connection);
    entries_.erase(it);
    return connection;
}

void UnjoinedConnections::remove(Ticket ticket) {
    std::lock_guard lock(mutex_);
    take(ticket);
}

void UnjoinedConnections::close_expired(Clock::time_point now) {
    std::vector<std::weak_ptr<Outbox>> expired;
    {
        std::lock_guard lock(mutex_);
        // Stops at the first entry still within its time, as later tickets are newer. A wait of
        // exactly the deadline counts as expired.
        while (!entries_.empty() && now - entries_.begin()->second.since >= deadline_)
            expired.push_back(take(entries_.begin()->first));
    }
    end_all(expired);
}

std::size_t UnjoinedConnections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tessaly
