// The threads that run the server's work: one event loop per worker thread,
// each thread kept on a processor of its own, and a home loop for the
// listener, the ticker, the console and the signals, which holds no
// connection: while a save started there holds the hub, the workers go on
// writing, and each player's next message waits only for its turn at the hub.
//
// A connection stays on the worker loop it was given, so its reads and its
// writes run on one thread, and so does the hub work it starts when it finds
// the hub free (held, the hub runs it on the home loop); workers wake each
// other only to hand over texts, once per connection and burst. Unpinned, the
// system tends to put a woken worker on its waker's processor, and the two
// then take turns on one while the other idles, and a tick's sending spreads
// out with it (docs/performance.md).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "connection/drain_queue.hpp"

namespace tessaly {

class WorkerPool {
public:
    struct Worker {
        boost::asio::io_context loop{1};  // run by one thread only
        std::shared_ptr<DrainQueue> drains = std::make_shared<DrainQueue>(loop.get_executor());
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
            loop.get_executor()};
        // Never set: making it makes the loop's reactor (its epoll, wake-up and timer
        // descriptors) at start-up. Made on a loop's first connection instead, it could
        // find the descriptors used up, and its failure would end the process.
        boost::asio::steady_timer reactor_made{loop};
    };

    // Starts `workers` worker threads (at least one); the caller's thread runs
    // the home loop in serve_here(). With one processor in `cpus` for each
    // worker, worker i stays on cpus[i]; otherwise the system places them.
    WorkerPool(std::size_t workers, std::vector<int> cpus);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // The listener, the ticker, the console's commands and the signals live here.
    boost::asio::io_context& home() { return home_; }
    // The loop for the next connection, in turn: upcoming() until taken().
    Worker& upcoming() { return *workers_[next_]; }
    void taken() { next_ = (next_ + 1) % workers_.size(); }
    std::size_t size() const { return workers_.size(); }

    // Runs the home loop on the calling thread, on any processor the process
    // may use; returns only should its work ever run out.
    void serve_here();

private:
    boost::asio::io_context home_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> home_guard_{
        home_.get_executor()};
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::vector<int> cpus_;  // empty: not pinned
    std::size_t next_ = 0;   // used by the listener's strand only
};

}  // namespace tessaly
