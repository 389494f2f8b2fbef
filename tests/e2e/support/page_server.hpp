// A tiny HTTP server on loopback that hands a browser the fixture page, and
// holds the page's loading open until the page reports that it is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace tessaly::e2e {

class PageServer {
public:
    // Serves `page` at /page.html; GET /done releases every waiting GET /hold,
    // which otherwise waits at most `hold_limit`. Everything else is 404.
    PageServer(std::filesystem::path page, Millis hold_limit);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool done() const;

private:
    void accept_loop();
    void serve(int fd);

    std::filesystem::path page_;
    Millis hold_limit_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mu_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // guarded by mu_
};

}  // namespace tessaly::e2e
