// The hub behind its one asynchronous lock. A task that finds the hub free
// runs at once on the thread that asked; one that finds it taken is queued.
// In the server the queue's work runs on one named loop, the home loop
// (run_queued_on): a worker runs no task but its own, so no connection of its
// waits for another's game work. Without it (start-up, tests on one thread)
// the holder runs the queue before letting go. No thread ever waits for the
// lock, and the work runs one piece at a time in the order it came.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "game/hub.hpp"

namespace tessaly {

class LockedHub : public std::enable_shared_from_this<LockedHub> {
public:
    explicit LockedHub(Hub hub) : hub_(std::move(hub)) {}

    // From now on, work that finds the hub held runs on `executor`, after the
    // holder's own task. Before the hub is shared; the hub must then be owned
    // by a shared_ptr.
    void run_queued_on(boost::asio::any_io_executor executor) { queued_on_ = std::move(executor); }

    // Runs f(hub) under the lock, after all the work that came before it: at
    // once on this thread when the hub is free, otherwise later on the queue's
    // executor (so, from inside such work, after that work ends). f must not
    // wait for anything, and must move back to its own executor to touch
    // anything but the hub. Call it from the runtime's loops (the home loop or
    // a worker's).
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
        {
            ReleaseOnThrow guard{*this};
            f(hub_);
            guard.released = true;
        }
        hand_on();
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

    // After the holder's own task: what queued meanwhile goes to the queue's
    // executor, the hub still held so that nothing overtakes it.
    void hand_on() {
        if (!queued_on_) return run_waiting();
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                held_ = false;
                return;
            }
        }
        boost::asio::post(queued_on_, [self = shared_from_this()] { self->run_waiting(); });
    }

    // Whatever queued, in order, until none is left; the hub is let go under
    // the same lock that finds the queue empty. On the queue's executor one
    // batch runs per turn, the hub still held for the next, so that the rest of
    // that loop (its timers, its signals) is never starved by a busy hub.
    void run_waiting() {
        ReleaseOnThrow guard{*this};
        Queue batch;
        for (bool ran = false;; ran = true) {
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    held_ = false;
                    guard.released = true;
                    return;
                }
                if (queued_on_ && ran) {
                    guard.released = true;  // still held, for the next turn
                    boost::asio::post(queued_on_,
                                      [self = shared_from_this()] { self->run_waiting(); });
                    return;
                }
                batch.swap(waiting_);
            }
            for (auto& task : batch) task->run(hub_);
            batch.clear();
        }
    }

    boost::asio::any_io_executor queued_on_;
    std::mutex mutex_;
    bool held_ = false;
    Queue waiting_;
    Hub hub_;
};

}  // namespace tessaly
