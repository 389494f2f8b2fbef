/*
 * Holds wrong passwords and admissions in three logs and decides from them whether a name may try
 * from an address. Each log pairs a list ordered by newest time with a map into it, so recording
 * moves a key to the back and pruning works from the front. Only recording prunes, so the const
 * queries compare times with the window themselves.
 */
#include "game/login_guard.hpp"

#include <utility>

namespace tessaly {

template <class Key>
bool FailureLog<Key>::full(const Entry& entry, Clock::time_point now) const {
    // The oldest kept failure is the limit-th newest one.
    return entry.times.full() && now - entry.times.front() < window_;
}

template <class Key>
bool FailureLog<Key>::full(const Key& key, Clock::time_point now) const {
    auto found = index_.find(key);
    return found != index_.end() && full(*found->second, now);
}

template <class Key>
bool FailureLog<Key>::any(const Key& key, Clock::time_point now) const {
    auto found = index_.find(key);
    return found != index_.end() && now - found->second->times.back() < window_;
}

template <class Key>
bool FailureLog<Key>::record(const Key& key, Clock::time_point now) {
    forget(now);
    auto [slot, added] = index_.try_emplace(key);
    if (added) {
        slot->second = entries_.insert(
            entries_.end(), Entry{key, boost::circular_buffer<Clock::time_point>(limit_)});
    } else {
        // The newest failure moves the key to the end of the order.
        entries_.splice(entries_.end(), entries_, slot->second);
    }
    Entry& entry = *slot->second;
    // Checked before and after the push, so only the change to full reports true. With limit 5 and
    // a 60 s window, failures at 0, 10, 20, 30 and 40 s report at 40; one at 65 s reports again,
    // since 10 to 65 spans 55 s.
    const bool was_full = full(entry, now);
    entry.times.push_back(now);  // a full buffer drops its oldest
    const bool is_full = full(entry, now);
    if (entries_.size() > max_keys_) {
        // The index entry goes first, since its key is read from the list node.
        index_.erase(entries_.front().key);
        entries_.pop_front();
    }
    return is_full && !was_full;
}

template <class Key>
void FailureLog<Key>::forget(Clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().times.back() >= window_) {
        index_.erase(entries_.front().key);
        entries_.pop_front();
    }
}

LoginGuard::LoginGuard(Now now)
    : now_(std::move(now)),
      by_address_(max_failures, max_tracked, window),
      by_name_(max_name_failures, max_tracked, window),
      admitted_(1, max_tracked, trusted_for) {}

bool LoginGuard::blocked(const std::string& address, const std::string& name_key) const {
    const auto now = now_();
    const std::pair<std::string, std::string> pair{address, name_key};
    if (by_address_.full(pair, now)) return true;
    if (!by_name_.full(name_key, now)) return false;
    // Under the name-wide hold a pair passes only if admitted within 30 days and without a failure
    // of its own in the last minute, so one typo there holds it back too.
    return !admitted_.full(pair, now) || by_address_.any(pair, now);
}

void LoginGuard::record_admission(const std::string& address, const std::string& name_key) {
    admitted_.record({address, name_key}, now_());
}

LoginGuard::Began LoginGuard::record_failure(const std::string& address,
                                             const std::string& name_key) {
    const auto now = now_();
    return Began{.from_address = by_address_.record({address, name_key}, now),
                 .everywhere = by_name_.record(name_key, now)};
}

}  // namespace tessaly
