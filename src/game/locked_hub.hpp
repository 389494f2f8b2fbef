// The hub behind its one asynchronous lock. A task that finds the hub free
// runs at once on its own thread; one that finds it taken is queued, and the
// thread holding the hub runs it before letting go. No thread ever waits for
// the lock or wakes another for it, and the work runs one piece at a time in
// the order it came.
#pragma once

#include "game/hub.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tessaly {

class LockedHub {
public:
    explicit LockedHub(Hub hub) : hub_(std::move(hub)) {}

    // Runs f(hub) under the lock, after all the work that came before it: at
    // once when the hub is free, otherwise on the thread that holds it (so,
    // from inside such work, after that work ends). f must not wait for
    // anything, and must move back to its own executor to touch anything but
    // the hub. Call it from the runtime's loops (the home loop or a worker's).
    template <class F>
    void with(F&& f) {
        {
            std::lock_guard lock(mutex_);
            if (held_) {
                waiting_.push_back(std::make_unique<Task<std::decay_t<F>>>(std::forward<F>(f)));
                return;
            }
            held_ = true;
        }
        ReleaseOnThrow guard{*this};
        f(hub_);
        run_waiting();
        guard.released = true;
    }

    // For start-up before the hub is shared, and for tests on one thread.
    Hub& unlocked() { return hub_; }

private:
    struct Waiting {
        virtual ~Waiting() = default;
        virtual void run(Hub& hub) = 0;
    };
    template <class F>
    struct Task final : Waiting {
        explicit Task(F f) : f_(std::move(f)) {}
        void run(Hub& hub) override { f_(hub); }
        F f_;
    };
    using Queue = std::deque<std::unique_ptr<Waiting>>;

    // A task that throws ends the process; until then the hub is let go, so
    // that the failure is reported rather than every later task queueing for good.
    struct ReleaseOnThrow {
        LockedHub& owner;
        bool released = false;
        ~ReleaseOnThrow() {
            if (released) return;
            std::lock_guard lock(owner.mutex_);
            owner.held_ = false;
        }
    };

    // The holder's duty: whatever queued meanwhile, in order, until none is
    // left; the hub is let go under the same lock that finds the queue empty.
    void run_waiting() {
        Queue batch;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    held_ = false;
                    return;
                }
                batch.swap(waiting_);
            }
            for (auto& task : batch) task->run(hub_);
            batch.clear();
        }
    }

    std::mutex mutex_;
    bool held_ = false;
    Queue waiting_;
    Hub hub_;
};

}  // namespace tessaly
