// The hub's lock: one piece of work at a time, in the order it came, with no
// thread waiting for it. Built for the ThreadSanitizer stage too.
#include "game/locked_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessaly {
namespace {

Hub empty_hub() {
    return Hub({}, true, 1);
}

TEST(LockedHub, WorkFromManyThreadsRunsOneAtATimeAndNoneIsLost) {
    LockedHub locked(empty_hub());
    constexpr int threads = 4;
    constexpr int per_thread = 20000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long total = 0;  // written under the lock only: the sanitizer checks that
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) {
                    locked.with([&](Hub&) {
                        if (inside.fetch_add(1) != 0) overlapped = true;
                        ++total;
                        inside.fetch_sub(1);
                    });
                }
            });
        }
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(total, long{threads} * per_thread);
}

TEST(LockedHub, WorkAskedForFromInsideRunsAfterTheWorkEndsInOrder) {
    LockedHub locked(empty_hub());
    std::vector<std::string> order;
    locked.with([&](Hub&) {
        order.push_back("outer begins");
        locked.with([&](Hub&) {
            order.push_back("first inner");
            locked.with([&](Hub&) { order.push_back("nested in the first"); });
        });
        locked.with([&](Hub&) { order.push_back("second inner"); });
        order.push_back("outer ends");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "outer ends", "first inner",
                                               "second inner", "nested in the first"}));
}

TEST(LockedHub, WorkThatFindsTheHubHeldRunsOnTheHoldingThreadWithoutWaiting) {
    LockedHub locked(empty_hub());
    std::promise<void> holding, queued;
    std::thread::id ran_on;
    std::thread holder([&] {
        locked.with([&](Hub&) {
            holding.set_value();
            queued.get_future().wait();  // a test holder: real work never waits
        });
    });
    holding.get_future().wait();
    locked.with([&](Hub&) { ran_on = std::this_thread::get_id(); });
    // Returned at once, the work left to the holder.
    const std::thread::id holder_id = holder.get_id();
    queued.set_value();
    holder.join();
    EXPECT_EQ(ran_on, holder_id);
}

// As in the server: what finds the hub held runs on the named loop, in order,
// never on the holder's thread, and the hub is let go once that queue is empty.
TEST(LockedHub, WorkThatFindsTheHubHeldRunsOnTheQueuesLoopInOrder) {
    auto locked = std::make_shared<LockedHub>(empty_hub());
    boost::asio::io_context home;
    auto guard = boost::asio::make_work_guard(home);
    std::thread home_thread([&] { home.run(); });
    locked->run_queued_on(home.get_executor());

    std::promise<void> holding, queued;
    std::vector<std::thread::id> ran_on;  // written under the lock only
    std::vector<int> order;
    std::thread holder([&] {
        locked->with([&](Hub&) {
            holding.set_value();
            queued.get_future().wait();  // a test holder: real work never waits
        });
    });
    holding.get_future().wait();
    for (int i = 0; i < 3; ++i) {
        locked->with([&, i](Hub&) {
            ran_on.push_back(std::this_thread::get_id());
            order.push_back(i);
        });
    }
    const std::thread::id holder_id = holder.get_id();
    queued.set_value();
    holder.join();
    std::promise<void> after;
    locked->with([&](Hub&) { after.set_value(); });  // runs once the queue has been let go
    after.get_future().wait();
    const std::thread::id home_id = home_thread.get_id();
    guard.reset();
    home_thread.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto id : ran_on) {
        EXPECT_NE(id, holder_id);
        EXPECT_EQ(id, home_id);
    }
}

TEST(LockedHub, AThrowingTaskLetsGoOfTheHub) {
    LockedHub locked(empty_hub());
    EXPECT_THROW(locked.with([](Hub&) { throw std::runtime_error("failed"); }), std::runtime_error);
    bool ran = false;
    locked.with([&](Hub&) { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tessaly
