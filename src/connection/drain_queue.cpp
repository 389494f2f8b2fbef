#include "connection/drain_queue.hpp"

#include <array>
#include <boost/asio/post.hpp>

namespace tessaly {

namespace {

// Connections per batch. A message read while a broadcast is drained (a
// "ping") waits for the batch ahead of it, so batches are small; larger ones
// cost the pings' tail and save no CPU (docs/performance.md).
constexpr std::size_t batch_size = 2;

}  // namespace

void DrainQueue::schedule(std::shared_ptr<Drainable> connection, bool ahead) {
    {
        std::lock_guard lock(mutex_);
        if (ahead)
            ready_.push_front(std::move(connection));
        else
            ready_.push_back(std::move(connection));
        if (batch_posted_) return;
        batch_posted_ = true;
    }
    boost::asio::post(loop_, [self = shared_from_this()] { self->run_batch(); });
}

void DrainQueue::schedule_after(std::shared_ptr<Drainable> connection,
                                std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(mutex_);
        gathered_.push_back(std::move(connection));
        if (timer_set_) return;  // the timer on its way releases this one too
        timer_set_ = true;
    }
    boost::asio::post(loop_, [self = shared_from_this(), wait] {
        self->timer_.expires_after(wait);
        self->timer_.async_wait(
            [self](const boost::system::error_code&) { self->release_gathered(); });
    });
}

void DrainQueue::release_gathered() {
    {
        std::lock_guard lock(mutex_);
        timer_set_ = false;
        for (auto& connection : gathered_) ready_.push_back(std::move(connection));
        gathered_.clear();
        if (batch_posted_ || ready_.empty()) return;
        batch_posted_ = true;
    }
    run_batch();
}

void DrainQueue::run_batch() {
    std::array<std::shared_ptr<Drainable>, batch_size> batch;
    std::size_t taken = 0;
    {
        std::lock_guard lock(mutex_);
        while (taken < batch_size && !ready_.empty()) {
            batch[taken++] = std::move(ready_.front());
            ready_.pop_front();
        }
        if (taken == 0) {
            batch_posted_ = false;
            return;
        }
    }
    for (std::size_t i = 0; i < taken; ++i) batch[i]->drain();
    // The rest comes after whatever was queued meanwhile.
    boost::asio::post(loop_, [self = shared_from_this()] { self->run_batch(); });
}

}  // namespace tessaly
