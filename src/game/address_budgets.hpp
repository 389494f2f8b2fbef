// What all the players from one address may do together: how many may play
// at once, how many names never seen before they may bring in, and how fast
// they may relay "set", "chat", "drop" and "hit" between them. One
// connection's own limits (message_limits.hpp) do not stop a stranger who
// opens more connections under more names; these do, with room for a group
// of friends behind one router or tunnel.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "game/message_limits.hpp"
#include "protocol/client_msg.hpp"

namespace tessaly {

// New names (names with no kept state) one address may bring in, by
// default: twenty at once, then one every half minute, twenty per
// new_names_period. Friends at a LAN party bring a handful; a script that
// fills the world brings thousands.
inline constexpr std::uint32_t default_new_names_per_address = 20;
inline constexpr std::chrono::minutes new_names_period{10};

// How many times one connection's rates all players from one address may
// relay together, by default: ten friends building and chatting at once.
inline constexpr std::uint32_t default_address_rate_factor = 10;

// The address under which the budgets count a player: an IPv4 address as it
// is; an IPv6 address by its /64 network, which one home or one host holds
// whole. Text that is no address is its own key.
std::string budget_key(std::string_view address);

struct AddressLimits {
    std::uint32_t max_players = 0;  // from one address at once; 0: no limit
    std::uint32_t rate_factor = default_address_rate_factor;  // at least 1
    std::uint32_t new_names = default_new_names_per_address;  // per new_names_period; 0: no limit
};

class AddressBudgets {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Addresses with no player are forgotten once every budget has filled up
    // again (the slowest, new names, takes this long from empty), so
    // forgetting one changes nothing; at most max_idle of them are kept, the
    // longest idle pushed out first.
    static constexpr Clock::duration idle_kept = new_names_period;
    static constexpr std::size_t max_idle = 10000;
    static constexpr std::size_t recent_names_kept = 32;

    explicit AddressBudgets(Now now = &Clock::now);

    void set_limits(AddressLimits limits);
    const AddressLimits& limits() const { return limits_; }

    // True when the players from `key` already in the game reach the limit.
    bool full(const std::string& key) const;
    // True when `key` may bring in no new name now.
    bool new_names_spent(const std::string& key) const;
    // True when `name_key` came in from `key` lately: a friend who leaves and
    // comes back before the game kept a state for her brings no new name.
    bool brought_lately(const std::string& key, const std::string& name_key) const;
    // True the first time new names are refused to `key` since one was let in.
    bool first_new_name_refusal(const std::string& key);

    // A player from `key` is in; a new name takes one from its budget and is
    // remembered as brought by it (the last recent_names_kept of them).
    void joined(const std::string& key, bool new_name, const std::string& name_key = {});
    // A player from `key` has left.
    void left(const std::string& key);

    // True, taking one from the budget of `key`, when `msg` fits; messages
    // without a rate always fit.
    bool allow(const std::string& key, const ClientMsg& msg);

private:
    friend struct HubTestAccess;  // a clock of the test's, and what is remembered

    static constexpr std::size_t relayed_kinds = 4;  // set, chat, drop, hit

    struct Entry {
        std::uint32_t players = 0;
        TokenBucket new_names;
        std::array<TokenBucket, relayed_kinds> relayed;
        bool new_names_refused = false;
        std::deque<std::string> recent_names{};  // newest last, at most recent_names_kept
        bool idle = false;                       // no player: in idle_, since idle_since
        Clock::time_point idle_since{};
        std::list<std::string>::iterator idle_at{};
    };

    Entry& entry_for(const std::string& key, Clock::time_point now);
    // Forgets the idle entries past idle_kept, then the longest idle beyond max_idle.
    void forget_idle(Clock::time_point now);

    Now now_;
    AddressLimits limits_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> idle_;  // keys of entries with no player, longest idle first
};

}  // namespace tessaly
