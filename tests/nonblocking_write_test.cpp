#include "connection/nonblocking_write.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessaly {
namespace {

// A write takes what fits, says "full" once nothing more does, and reports
// a closed peer as an error instead of raising SIGPIPE.
TEST(WriteWithoutWaiting, TakesWhatFitsThenIsFullThenFailsOnceThePeerIsGone) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string head = "ab";
    std::string body(64 * 1024, 'x');
    const iovec pieces[] = {{head.data(), head.size()}, {body.data(), body.size()}};

    const WriteOutcome first = write_without_waiting(fds[0], pieces);
    EXPECT_GT(first.taken, head.size()) << "gathered: the head and some of the body";
    EXPECT_EQ(first.error, 0);
    char seen[2];
    ASSERT_EQ(::read(fds[1], seen, 2), 2);
    EXPECT_EQ(std::string(seen, 2), "ab");

    WriteOutcome next;
    for (int i = 0; i < 10000 && !next.full; ++i) next = write_without_waiting(fds[0], pieces);
    EXPECT_TRUE(next.full);
    EXPECT_EQ(next.taken, 0u);

    ::close(fds[1]);
    const WriteOutcome gone = write_without_waiting(fds[0], pieces);
    EXPECT_FALSE(gone.full);
    EXPECT_EQ(gone.error, EPIPE);
    ::close(fds[0]);
}

}  // namespace
}  // namespace tessaly
