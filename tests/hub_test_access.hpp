// Set-ups of the hub that no entry of its own reaches: a player placed with a
// chosen pid or moved without a "pos", drops born at chosen ticks, counters
// near their wrap, a time of day set outright, a world marked as saved
// without a save, the edits' store itself; and the clocks and counts of the
// login guard and the address budgets.
#pragma once

#include <cstdint>
#include <map>

#include "game/hub.hpp"

namespace tessaly {

struct HubTestAccess {
    static std::map<std::uint32_t, Player>& players(Hub& hub) { return hub.players_; }
    static std::map<std::uint32_t, StoredDrop>& drops(Hub& hub) { return hub.drops_; }
    static EditStore& edits(Hub& hub) { return hub.edits_; }
    static LoginGuard& login_guard(Hub& hub) { return hub.login_guard_; }
    static AddressBudgets& address_budgets(Hub& hub) { return hub.address_budgets_; }
    static void set_next_pid(Hub& hub, std::uint32_t pid) { hub.next_pid_ = pid; }
    static void set_next_gid(Hub& hub, std::uint32_t gid) { hub.next_gid_ = gid; }
    static void set_time(Hub& hub, double time) { hub.time_ = time; }
    // As if the world had just been saved.
    static void mark_saved(Hub& hub) { hub.dirty_ = false; }
    static void clear_edits(Hub& hub) { hub.edits_ = Edits{}; }

    static void set_clock(LoginGuard& guard, LoginGuard::Now now) { guard.now_ = std::move(now); }
    // (address, name) pairs, and names, the guard remembers.
    static std::size_t tracked(const LoginGuard& guard) { return guard.by_address_.size(); }
    static std::size_t tracked_names(const LoginGuard& guard) { return guard.by_name_.size(); }
    static void set_clock(AddressBudgets& budgets, AddressBudgets::Now now) {
        budgets.now_ = std::move(now);
    }
    static std::size_t tracked(const AddressBudgets& budgets) { return budgets.entries_.size(); }
};

}  // namespace tessaly
