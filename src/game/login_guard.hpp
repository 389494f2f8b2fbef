// Slows password guessing: remembers, per peer address, the times of its
// recent wrong passwords and holds that address back once it has too many.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace tessaly {

class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // This many wrong passwords within the window hold the address back.
    static constexpr std::size_t max_failures = 5;
    static constexpr Clock::duration window = std::chrono::minutes(1);

    explicit LoginGuard(Now now = &Clock::now);

    // True while the address has max_failures wrong passwords within the last
    // window; its password must then not be checked.
    bool blocked(const std::string& address);

    // Notes one wrong password from the address, now.
    void record_failure(const std::string& address);

    // Addresses currently remembered (for tests of the expiry).
    std::size_t tracked() const { return failures_.size(); }

    void set_clock(Now now) { now_ = std::move(now); }

private:
    // Forgets every address whose newest failure is outside the window.
    void sweep(Clock::time_point now);

    Now now_;
    // Oldest first; at most max_failures kept, as older ones cannot matter.
    std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
    Clock::time_point last_sweep_{};
};

}  // namespace tessaly
