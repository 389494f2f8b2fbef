// The connections that have texts handed over to them, drained a few at a
// time. A broadcast to a thousand players would otherwise put a thousand
// drains on the runtime's queue at once, and a message read meanwhile (a
// "ping") would wait behind all of them; this way it waits for one batch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tessaly {

class Drainable {
public:
    virtual ~Drainable() = default;
    // Moves what was handed over onto the connection's writer; called from
    // a batch, it must hand the work to the connection's own strand.
    virtual void drain() = 0;
};

class DrainQueue : public std::enable_shared_from_this<DrainQueue> {
public:
    // `workers`: the threads running `pool`, one batch each at a time.
    DrainQueue(boost::asio::any_io_executor pool, std::size_t workers)
        : pool_(std::move(pool)), max_batches_running_(workers > 0 ? workers : 1) {}

    // From any thread: `connection` is drained in a coming batch; `ahead`
    // puts it before those already waiting.
    void schedule(std::shared_ptr<Drainable> connection, bool ahead = false);

private:
    void run_batch();

    boost::asio::any_io_executor pool_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Drainable>> ready_;
    const std::size_t max_batches_running_;
    std::size_t batches_running_ = 0;
};

}  // namespace tessaly
