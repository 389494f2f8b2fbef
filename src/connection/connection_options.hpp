// What the configuration settles for every player connection.
#pragma once

#include <chrono>

namespace tessaly {

struct ConnectionOptions {
    // permessage-deflate is agreed with clients that offer it.
    bool compression = false;
    // How long relayed texts may wait for a connection's next write; zero:
    // each is written as soon as it is handed over.
    std::chrono::milliseconds relay_batch{0};
};

}  // namespace tessaly
