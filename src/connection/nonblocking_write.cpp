/*
 * Makes one gathered sendmsg call and sorts its result into bytes taken, socket full or errno;
 * after a short write the rest is left to the caller.
 */
#include "connection/nonblocking_write.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tessaly {

WriteOutcome write_without_waiting(int fd, std::span<const iovec> pieces) {
    msghdr msg{};
    // sendmsg only reads the pieces; msghdr merely lacks a const pointer.
    msg.msg_iov = const_cast<iovec*>(pieces.data());
    msg.msg_iovlen = pieces.size();
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return {static_cast<std::size_t>(sent), false, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true, 0};
        return {0, false, errno};
    }
}

}  // namespace tessaly
