// The hub behind its one asynchronous lock: a strand that owns it. A task that
// wants the hub posts its work to the strand and is resumed there; no thread
// ever blocks waiting, and work runs one piece at a time in the order posted.
#pragma once

#include "game/hub.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <utility>

namespace tessaly {

class LockedHub : public std::enable_shared_from_this<LockedHub> {
public:
    LockedHub(boost::asio::any_io_executor executor, Hub hub)
        : strand_(boost::asio::make_strand(std::move(executor))), hub_(std::move(hub)) {}

    // Runs f(hub) under the lock, after every piece of work posted before it.
    // f must not wait for anything: it may only push onto outboxes.
    // Deferred: the caller's handler ends here, so the calling worker thread
    // takes the hub next instead of waking another one.
    template <class F>
    void with(F&& f) {
        boost::asio::defer(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
            f(self->hub_);
        });
    }

    const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

    // For start-up before the hub is shared, and for tests on one thread.
    Hub& unlocked() { return hub_; }

private:
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Hub hub_;
};

}  // namespace tessaly
