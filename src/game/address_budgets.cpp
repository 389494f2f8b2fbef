/*
 * Keeps one entry per address key: its count of players, its token buckets for new names and
 * relayed messages, and the names it brought in. A join is checked with full, brought_lately and
 * new_names_spent, which change nothing, and then charged with joined, which makes the entry if
 * there is none; left counts the player out. An entry whose count falls to zero goes on the idle_
 * list until a player returns or forget_idle drops it. entries_ and idle_ must change together,
 * since each idle entry holds its own place in the list.
 */
#include "game/address_budgets.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <utility>

#include "protocol/ip_address.hpp"

namespace tessaly {

namespace {

// Indexed by the numbers relayed_kind returns, and in the same order as the buckets built in
// entry_for; a new order in one place needs the same in the others.
constexpr std::array<MessageRate, 4> connection_rates{set_rate, chat_rate, drop_rate, hit_rate};

MessageRate times(MessageRate rate, std::uint32_t factor) {
    return {rate.per_second * factor, rate.burst * factor};
}

// Twenty per ten minutes becomes 20 / 600 s, about 0.033 a second or one every 30 s, with a burst
// of 20.
MessageRate new_name_rate(std::uint32_t per_period) {
    const std::chrono::duration<double> period = new_names_period;
    return {per_period / period.count(), static_cast<double>(per_period)};
}

// The budget a message takes from, or none.
std::optional<std::size_t> relayed_kind(const ClientMsg& msg) {
    if (std::holds_alternative<client::Set>(msg)) return 0;
    if (std::holds_alternative<client::Chat>(msg)) return 1;
    if (std::holds_alternative<client::Drop>(msg)) return 2;
    if (std::holds_alternative<client::Hit>(msg)) return 3;
    return std::nullopt;
}

}  // namespace

std::string budget_key(std::string_view address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) return std::string(address);
    const auto plain = plain_address(parsed);
    if (plain.is_v4()) return plain.to_string();
    auto bytes = plain.to_v6().to_bytes();
    // Bytes 8 to 15 are the lower 64 bits, so two addresses that differ only there share one key.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

AddressBudgets::AddressBudgets(Now now) : now_(std::move(now)) {}

void AddressBudgets::set_limits(AddressLimits limits) {
    if (limits.rate_factor == 0) limits.rate_factor = 1;
    // Compared before limits_ is overwritten, so that buckets whose rate stays the same are left
    // alone.
    const bool rates_changed = limits.rate_factor != limits_.rate_factor;
    const bool names_changed = limits.new_names != limits_.new_names;
    limits_ = limits;
    const auto now = now_();
    for (auto& [key, entry] : entries_) {
        if (names_changed) entry.new_names.set_rate(new_name_rate(limits_.new_names), now);
        if (!rates_changed) continue;
        for (std::size_t k = 0; k < relayed_kinds; ++k)
            entry.relayed[k].set_rate(times(connection_rates[k], limits_.rate_factor), now);
    }
}

bool AddressBudgets::full(const std::string& key) const {
    if (limits_.max_players == 0) return false;
    const auto found = entries_.find(key);
    return found != entries_.end() && found->second.players >= limits_.max_players;
}

bool AddressBudgets::new_names_spent(const std::string& key) const {
    if (limits_.new_names == 0) return false;
    const auto found = entries_.find(key);
    // Only looks; joined takes the token. A key with no entry has spent nothing.
    return found != entries_.end() && !found->second.new_names.available(now_());
}

bool AddressBudgets::brought_lately(const std::string& key, const std::string& name_key) const {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    const auto& names = found->second.recent_names;
    return std::find(names.begin(), names.end(), name_key) != names.end();
}

bool AddressBudgets::first_new_name_refusal(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.new_names_refused) return false;
    found->second.new_names_refused = true;
    return true;
}

AddressBudgets::Entry& AddressBudgets::entry_for(const std::string& key, Clock::time_point now) {
    auto found = entries_.find(key);
    if (found != entries_.end()) return found->second;
    Entry fresh{.new_names = TokenBucket(new_name_rate(limits_.new_names), now),
                .relayed = {TokenBucket(times(set_rate, limits_.rate_factor), now),
                            TokenBucket(times(chat_rate, limits_.rate_factor), now),
                            TokenBucket(times(drop_rate, limits_.rate_factor), now),
                            TokenBucket(times(hit_rate, limits_.rate_factor), now)}};
    return entries_.emplace(key, std::move(fresh)).first->second;
}

void AddressBudgets::joined(const std::string& key, bool new_name, const std::string& name_key) {
    const auto now = now_();
    // Before entry_for, so that the reference taken next stays valid and an address back after
    // idle_kept starts with a fresh entry.
    forget_idle(now);
    Entry& entry = entry_for(key, now);
    ++entry.players;
    if (entry.idle) {
        idle_.erase(entry.idle_at);
        entry.idle = false;
    }
    if (new_name) {
        entry.new_names.take(now);
        // Lets first_new_name_refusal answer true once more.
        entry.new_names_refused = false;
        if (!name_key.empty()) {
            entry.recent_names.push_back(name_key);
            if (entry.recent_names.size() > recent_names_kept) entry.recent_names.pop_front();
        }
    }
}

void AddressBudgets::left(const std::string& key) {
    const auto found = entries_.find(key);
    // The zero check keeps the unsigned count from wrapping on a leave without a join.
    if (found == entries_.end() || found->second.players == 0) return;
    Entry& entry = found->second;
    if (--entry.players != 0) return;
    const auto now = now_();
    entry.idle = true;
    entry.idle_since = now;
    // Appending keeps the list ordered by idle_since, which forget_idle relies on.
    entry.idle_at = idle_.insert(idle_.end(), key);
    forget_idle(now);
}

void AddressBudgets::forget_idle(Clock::time_point now) {
    while (!idle_.empty()) {
        const auto found = entries_.find(idle_.front());
        // The front has been idle longest, so once it may stay, so may those behind it. With 10001
        // idle entries the front goes even after one minute; with 10000 it stays until ten.
        if (idle_.size() <= max_idle && now - found->second.idle_since < idle_kept) return;
        entries_.erase(found);
        idle_.pop_front();
    }
}

bool AddressBudgets::allow(const std::string& key, const ClientMsg& msg) {
    const auto kind = relayed_kind(msg);
    if (!kind) return true;
    const auto found = entries_.find(key);
    if (found == entries_.end()) return true;  // only players in the game send these
    return found->second.relayed[*kind].take(now_());
}

}  // namespace tessaly
