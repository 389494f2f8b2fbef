// The worker pool's loops, made whole at start-up.
#include "server/worker_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <vector>

namespace tessaly {
namespace {

// Uses up the process's descriptors (under a lowered limit) for the life of the object.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
        failed_with_ = errno;
    }
    ~DescriptorsUsedUp() {
        for (int fd : held_) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool used_up() const { return failed_with_ == EMFILE; }

private:
    rlimit saved_{};
    std::vector<int> held_;
    int failed_with_ = 0;
};

TEST(WorkerPool, EveryLoopHasItsReactorBeforeTheDescriptorsRunOut) {
    WorkerPool pool(4, {});
    DescriptorsUsedUp exhausted;
    ASSERT_TRUE(exhausted.used_up());
    // A loop's first connection makes its first timer (the stream's); the
    // loop must not need a descriptor for it then.
    for (std::size_t i = 0; i < pool.size(); ++i) {
        WorkerPool::Worker& worker = pool.upcoming();
        EXPECT_NO_THROW(boost::asio::steady_timer timer(worker.loop)) << "loop " << i;
        pool.taken();
    }
}

}  // namespace
}  // namespace tessaly
