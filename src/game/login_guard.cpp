#include "game/login_guard.hpp"

#include <utility>

namespace tessaly {

LoginGuard::LoginGuard(Now now) : now_(std::move(now)) {}

bool LoginGuard::blocked(const std::string& address) {
    auto found = failures_.find(address);
    if (found == failures_.end()) return false;
    const auto& times = found->second;
    // The oldest kept failure is the max_failures-th newest one.
    return times.size() >= max_failures && now_() - times.front() < window;
}

void LoginGuard::record_failure(const std::string& address) {
    const auto now = now_();
    // One pass per window keeps the table to the addresses that failed lately.
    if (now - last_sweep_ >= window) sweep(now);
    auto& times = failures_[address];
    times.push_back(now);
    if (times.size() > max_failures) times.pop_front();
}

void LoginGuard::sweep(Clock::time_point now) {
    last_sweep_ = now;
    std::erase_if(failures_, [&](const auto& entry) {
        return entry.second.empty() || now - entry.second.back() >= window;
    });
}

}  // namespace tessaly
