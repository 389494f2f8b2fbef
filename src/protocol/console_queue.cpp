/*
 * Carries printed text to a sink through a queue guarded by one mutex. Printing threads append
 * with push, and the thread started by the constructor takes a run of entries, writes it with the
 * mutex released and only then lowers the counts. Those counts decide when push drops text and
 * when flush may return.
 */
#include "protocol/console_queue.hpp"

#include <utility>

namespace tessaly {

namespace {

// One write takes at most this much of a run of lines to the same stream.
constexpr std::size_t batch_bytes = 64 * 1024;

}  // namespace

ConsoleQueue::ConsoleQueue(Sink sink, DroppedLine dropped_line, Bound bound)
    : sink_(std::move(sink)),
      dropped_line_(std::move(dropped_line)),
      bound_(bound),
      writer_([this] { run(); }) {}

ConsoleQueue::~ConsoleQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the writer cannot test its condition, miss the change and sleep
        // through the notification.
        ending_ = true;
    }
    work_.notify_one();
    writer_.join();
}

bool ConsoleQueue::push(ConsoleStream stream, std::string text) {
    {
        std::lock_guard lock(mutex_);
        const bool full = lines_ + 1 > bound_.lines || bytes_ + text.size() > bound_.bytes;
        // With a bound of 4096 lines the 4097th is refused, and so are later ones that would fit,
        // until run() finds at most 2048 lines and half the bytes left.
        if (lines_ > 0 && (dropping_ || full)) {
            dropping_ = true;
            ++dropped_;
            ++dropped_total_;
            return false;
        }
        ++lines_;
        bytes_ += text.size();
        queue_.push_back({stream, std::move(text)});
    }
    work_.notify_one();
    return true;
}

bool ConsoleQueue::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, limit, [this] { return lines_ == 0; });
}

std::uint64_t ConsoleQueue::dropped_total() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

void ConsoleQueue::run() {
    std::unique_lock lock(mutex_);
    std::string batch;
    for (;;) {
        work_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        // An empty queue here means `ending_` is set; entries still queued at the end are written
        // first.
        if (queue_.empty()) return;
        // A run of lines to one stream goes out in one write.
        const ConsoleStream stream = queue_.front().stream;
        std::size_t taken = 0;
        batch.clear();
        while (!queue_.empty() && queue_.front().stream == stream &&
               (batch.empty() || batch.size() + queue_.front().text.size() <= batch_bytes)) {
            batch += queue_.front().text;
            queue_.pop_front();
            ++taken;
        }
        lock.unlock();
        sink_(stream, batch);
        lock.lock();
        lines_ -= taken;
        bytes_ -= batch.size();
        // The report is queued past the bound and before the check for zero below, so flush waits
        // for it too.
        if (dropping_ && lines_ <= bound_.lines / 2 && bytes_ <= bound_.bytes / 2) {
            dropping_ = false;
            std::string report = dropped_line_(dropped_);
            dropped_ = 0;
            ++lines_;
            bytes_ += report.size();
            queue_.push_back({ConsoleStream::err, std::move(report)});
        }
        if (lines_ == 0) written_.notify_all();
        if (batch.capacity() > 4 * batch_bytes) std::string().swap(batch);
    }
}

}  // namespace tessaly
