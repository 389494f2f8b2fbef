#include "protocol/console_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

using namespace std::chrono_literals;

// A console output that records what reaches it and can be held shut, as a
// pipe nobody reads is.
class Output {
public:
    void write(ConsoleStream stream, std::string_view text) {
        std::unique_lock lock(mutex_);
        ++calls_;
        called_.notify_all();
        open_.wait(lock, [this] { return !shut_; });
        written_.emplace_back(stream, std::string(text));
    }
    void shut() {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            shut_ = false;
        }
        open_.notify_all();
    }
    // Blocks until the writer is inside its first write.
    void wait_for_a_write() {
        std::unique_lock lock(mutex_);
        called_.wait(lock, [this] { return calls_ > 0; });
    }
    // Everything written to `stream`, in order.
    std::string text(ConsoleStream stream) const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& [s, t] : written_)
            if (s == stream) all += t;
        return all;
    }
    // Both streams as one, in the order of the writes.
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& [s, t] : written_) all += t;
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable open_, called_;
    bool shut_ = false;
    int calls_ = 0;
    std::vector<std::pair<ConsoleStream, std::string>> written_;
};

std::string dropped(std::uint64_t count) {
    return "dropped " + std::to_string(count) + "\n";
}

ConsoleQueue make_queue(Output& output, ConsoleQueue::Bound bound = ConsoleQueue::default_bound) {
    return ConsoleQueue([&output](ConsoleStream s, std::string_view t) { output.write(s, t); },
                        dropped, bound);
}

std::string line(int n) {
    return "line " + std::to_string(n) + "\n";
}

TEST(ConsoleQueue, BothStreamsKeepTheOrderTheLinesWerePushedIn) {
    Output output;
    std::string out, err, both;
    {
        ConsoleQueue queue = make_queue(output);
        for (int n = 0; n < 3000; ++n) {
            const ConsoleStream stream = n % 7 == 3 ? ConsoleStream::err : ConsoleStream::out;
            ASSERT_TRUE(queue.push(stream, line(n)));
            (stream == ConsoleStream::out ? out : err) += line(n);
            both += line(n);
        }
        ASSERT_TRUE(queue.flush(60s));
        EXPECT_EQ(queue.dropped_total(), 0u);
    }
    EXPECT_EQ(output.text(ConsoleStream::out), out);
    EXPECT_EQ(output.text(ConsoleStream::err), err);
    EXPECT_EQ(output.all(), both);
}

TEST(ConsoleQueue, ABlockedOutputDropsAndCountsWhatPassesTheBoundAndReportsItInItsPlace) {
    Output output;
    ConsoleQueue queue = make_queue(output, {.lines = 8, .bytes = 1024});
    output.shut();
    ASSERT_TRUE(queue.push(ConsoleStream::out, line(0)));
    output.wait_for_a_write();
    // None of these waits for the shut output: past the bound they are dropped.
    int kept = 1;
    for (int n = 1; n < 100; ++n) kept += queue.push(ConsoleStream::out, line(n));
    EXPECT_EQ(kept, 8);
    EXPECT_EQ(queue.dropped_total(), 92u);
    // A flush that cannot end in its time says so.
    EXPECT_FALSE(queue.flush(10ms));

    output.open();
    ASSERT_TRUE(queue.flush(60s));
    ASSERT_TRUE(queue.push(ConsoleStream::out, line(100)));
    // Alone in the queue, a line longer than the whole bound still goes out.
    const std::string huge = std::string(2000, 'x') + "\n";
    ASSERT_TRUE(queue.flush(60s));
    ASSERT_TRUE(queue.push(ConsoleStream::out, huge));
    ASSERT_TRUE(queue.flush(60s));

    std::string kept_lines;
    for (int n = 0; n < 8; ++n) kept_lines += line(n);
    EXPECT_EQ(output.all(), kept_lines + dropped(92) + line(100) + huge);
    EXPECT_EQ(output.text(ConsoleStream::err), dropped(92));
    EXPECT_EQ(queue.dropped_total(), 92u);
}

TEST(ConsoleQueue, TheByteBoundDropsToo) {
    Output output;
    ConsoleQueue queue = make_queue(output, {.lines = 1000, .bytes = 64});
    output.shut();
    ASSERT_TRUE(queue.push(ConsoleStream::err, std::string(30, 'a') + "\n"));
    output.wait_for_a_write();
    EXPECT_TRUE(queue.push(ConsoleStream::err, std::string(30, 'b') + "\n"));
    EXPECT_FALSE(queue.push(ConsoleStream::err, std::string(30, 'c') + "\n"));
    // Dropping goes on until the output catches up, small lines included.
    EXPECT_FALSE(queue.push(ConsoleStream::err, "d\n"));
    output.open();
    ASSERT_TRUE(queue.flush(60s));
    EXPECT_EQ(output.text(ConsoleStream::err),
              std::string(30, 'a') + "\n" + std::string(30, 'b') + "\n" + dropped(2));
}

}  // namespace
}  // namespace tessaly
