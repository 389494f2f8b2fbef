// Console lines on their way to the streams, written by one thread of their
// own, so that whoever prints (the game, under the hub's lock) never waits on
// a terminal, a pipe or a log collector. One queue for both streams keeps
// their lines in the order they were printed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessaly {

enum class ConsoleStream { out, err };

class ConsoleQueue {
public:
    // What may wait for a blocked output before new lines are dropped.
    struct Bound {
        std::size_t lines;
        std::size_t bytes;
    };
    static constexpr Bound default_bound{4096, std::size_t(1) << 20};

    // Writes the whole text to its stream, however long that takes; called
    // on the writer's thread only, never under the queue's lock.
    using Sink = std::function<void(ConsoleStream, std::string_view text)>;
    // The line that reports `count` lines dropped, line feed included.
    using DroppedLine = std::function<std::string(std::uint64_t count)>;

    ConsoleQueue(Sink sink, DroppedLine dropped_line, Bound bound = default_bound);
    // Writes what is queued, then ends the writer; the sink must not be blocked for good.
    ~ConsoleQueue();
    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;

    // Queues `text` (whole lines, each with its line feed) and returns at once.
    // While the output is blocked (the bound is full) the text is dropped and
    // counted, until the writer has caught up to half the bound; the count
    // then goes out as one line of its own (on standard error) in the place
    // of what was lost. A text alone in the queue is always taken.
    bool push(ConsoleStream stream, std::string text);

    // Waits until everything queued so far has been written, or `limit`
    // passes; true when it was written.
    bool flush(std::chrono::milliseconds limit);

    std::uint64_t dropped_total() const;

private:
    struct Entry {
        ConsoleStream stream;
        std::string text;
    };

    void run();

    Sink sink_;
    DroppedLine dropped_line_;
    const Bound bound_;

    mutable std::mutex mutex_;
    std::condition_variable work_;     // something to write, or the end
    std::condition_variable written_;  // nothing waits any more
    // All guarded by mutex_. `lines_` and `bytes_` count the queued entries
    // and those the writer has taken but not yet written.
    std::deque<Entry> queue_;
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
    bool dropping_ = false;
    std::uint64_t dropped_ = 0;  // since the last report
    std::uint64_t dropped_total_ = 0;
    bool ending_ = false;

    std::thread writer_;  // last: started once everything above is ready
};

}  // namespace tessaly
