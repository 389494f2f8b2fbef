// The connections of one worker's loop that have texts handed over to them,
// drained a few at a time. A broadcast to a thousand players would otherwise
// put a thousand drains on the loop at once, and a message read meanwhile (a
// "ping") would wait behind all of them; this way it waits for one batch.
// With relay batching, connections whose texts may wait are gathered for a
// while first, so that one write takes all that came for each meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tessaly {

class Drainable {
public:
    virtual ~Drainable() = default;
    // Moves what was handed over onto the connection's writer; called from a
    // batch on the connection's loop, it must still enter the connection's strand.
    virtual void drain() = 0;
};

class DrainQueue : public std::enable_shared_from_this<DrainQueue> {
public:
    // `loop`: the executor of the worker whose connections these are.
    explicit DrainQueue(boost::asio::any_io_executor loop) : loop_(loop), timer_(loop) {}

    // From any thread: `connection` is drained in a coming batch; `ahead`
    // puts it before those already waiting.
    void schedule(std::shared_ptr<Drainable> connection, bool ahead = false);
    // From any thread: `connection` is drained within `wait`, with all the
    // others gathered since the first of them came; then as schedule().
    void schedule_after(std::shared_ptr<Drainable> connection, std::chrono::milliseconds wait);

private:
    void run_batch();
    // The gathered connections join those ready.
    void release_gathered();

    boost::asio::any_io_executor loop_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Drainable>> ready_;
    bool batch_posted_ = false;  // one at a time: the loop has one thread
    std::deque<std::shared_ptr<Drainable>> gathered_;
    bool timer_set_ = false;
    boost::asio::steady_timer timer_;  // on the loop only
};

}  // namespace tessaly
