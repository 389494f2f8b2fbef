// The one way a socket is written without ever waiting: the player's socket
// and the control socket both hand the system what it takes now and wait for
// the socket to become writable only when it is full.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>

namespace tessaly {

// What one write did: the bytes the system took (some, or none when `full`:
// wait for the socket to become writable), or the error that ends the socket.
struct WriteOutcome {
    std::size_t taken = 0;
    bool full = false;
    int error = 0;  // an errno; 0 unless the write failed
};

// One gathered write of `pieces` that neither waits nor raises SIGPIPE; an
// interrupted write is tried again.
WriteOutcome write_without_waiting(int fd, std::span<const iovec> pieces);

}  // namespace tessaly
