/*
 * Keeps a running total of what registered connections report and cuts the largest holders when a
 * report takes it past the budget. One mutex guards the map and the total, so held_ equals the sum
 * of the entries' bytes whenever it is free.
 */
#include "connection/partial_messages.hpp"

#include <utility>
#include <vector>

namespace tessaly {

PartialMessages::PartialMessages(std::size_t budget_bytes) : budget_(budget_bytes) {}

PartialMessages::Id PartialMessages::add(Cut cut) {
    std::lock_guard lock(mutex_);
    const Id id = next_id_++;
    entries_.emplace(id, Entry{0, std::move(cut)});
    return id;
}

void PartialMessages::hold(Id id, std::size_t bytes) {
    std::vector<Cut> cuts;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        held_ = held_ - it->second.bytes + bytes;
        it->second.bytes = bytes;
        // With a budget of 100 and entries of 60 and 50, the 60 is cut and 50 stays.
        while (held_ > budget_) {
            // Rare, and only while someone floods: a scan is cheap enough.
            auto largest = entries_.begin();
            for (auto e = entries_.begin(); e != entries_.end(); ++e)
                if (e->second.bytes > largest->second.bytes) largest = e;
            held_ -= largest->second.bytes;
            largest->second.bytes = 0;
            cuts.push_back(largest->second.cut);
        }
    }
    // Run unlocked, since a cut that called hold() or remove() would deadlock on mutex_.
    for (const Cut& cut : cuts) cut();
}

void PartialMessages::remove(Id id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    held_ -= it->second.bytes;
    entries_.erase(it);
}

std::size_t PartialMessages::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace tessaly
