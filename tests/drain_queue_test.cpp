// The drain queue's two ways in: at once, in small batches, and gathered for
// a while first. Run on a loop polled by hand, so nothing here waits on a clock
// but the zero wait.
#include "connection/drain_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace tessaly {
namespace {

struct Recorder : Drainable {
    Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void drain() override { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

TEST(DrainQueue, GatheredConnectionsWaitWhileOthersAreDrainedAtOnce) {
    boost::asio::io_context loop;
    auto queue = std::make_shared<DrainQueue>(loop.get_executor());
    std::vector<std::string> log;
    auto waiting = std::make_shared<Recorder>(log, "waiting");
    auto urgent = std::make_shared<Recorder>(log, "urgent");
    auto newcomer = std::make_shared<Recorder>(log, "newcomer");

    queue->schedule_after(waiting, std::chrono::hours(1));
    queue->schedule(urgent);
    queue->schedule(newcomer, true);
    loop.poll();
    EXPECT_EQ(log, (std::vector<std::string>{"newcomer", "urgent"}));
}

TEST(DrainQueue, EveryConnectionGatheredInAWaveIsDrainedWithIt) {
    boost::asio::io_context loop;
    auto queue = std::make_shared<DrainQueue>(loop.get_executor());
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Recorder>> connections;
    for (int i = 0; i < 5; ++i) {
        connections.push_back(std::make_shared<Recorder>(log, std::to_string(i)));
        queue->schedule_after(connections.back(), std::chrono::milliseconds(0));
    }
    while (log.size() < connections.size() && loop.run_one() > 0) {
    }
    EXPECT_EQ(log, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // The next wave sets the timer again.
    queue->schedule_after(connections[2], std::chrono::milliseconds(0));
    loop.restart();
    while (log.size() < 6 && loop.run_one() > 0) {
    }
    EXPECT_EQ(log.back(), "2");
}

}  // namespace
}  // namespace tessaly
