/*
 * Starts, runs and ends the worker threads. Each runs its own loop, kept alive by its guard, while
 * the home loop runs on the thread that calls serve_here.
 */
#include "server/worker_pool.hpp"

#include <exception>

#include "server/fatal.hpp"
#include "server/worker_count.hpp"

namespace tessaly {

namespace {

// An exception escaping any handler ends the process.
void serve(boost::asio::io_context& loop) {
    try {
        loop.run();
    } catch (const std::exception& e) {
        fatal("Server failed", e.what());
    } catch (...) {
        fatal("Server failed", "unknown error");
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers, std::vector<int> cpus) {
    const std::size_t count = workers > 0 ? workers : 1;
    // A list of any other length is dropped whole: cpus_ stays empty and no thread is pinned.
    if (cpus.size() == count) cpus_ = std::move(cpus);
    // All workers exist before the first thread starts, so workers_ never changes while threads
    // read it.
    for (std::size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    try {
        for (std::size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                if (!cpus_.empty()) pin_this_thread(cpus_[i]);  // refused: the system places it
                serve(workers_[i]->loop);
            });
        }
    } catch (...) {
        // Joinable threads must not outlive a failed start.
        for (auto& worker : workers_) worker->loop.stop();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    for (auto& worker : workers_) worker->loop.stop();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::serve_here() {
    serve(home_);
    // Without its guard a loop returns once its remaining work is done, whereas stop() would drop
    // that work.
    for (auto& worker : workers_) worker->guard.reset();
    for (auto& thread : threads_) thread.join();
    // Leaves the destructor nothing to join a second time.
    threads_.clear();
}

}  // namespace tessaly
