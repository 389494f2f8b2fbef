/*
 * Answers HTTP requests on a loopback port chosen by the kernel, one request per connection. An
 * acceptor thread polls the listener and starts a thread for each connection, which reads the
 * request target, chooses a reply by its path and closes the socket. The connection threads meet
 * in done_, guarded by mu_: a /done request sets it and wakes the /hold requests waiting on
 * released_.
 */
#include "support/page_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessaly::e2e {

namespace {

void write_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process. A send may also take only part of the data, hence the loop.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string reply(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request line's target, read within a bounded time; empty on failure.
std::string read_target(int fd) {
    std::string head;
    char buf[2048];
    // One deadline covers the whole head, so a client that sends byte by byte does not renew its
    // time.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        head.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /done HTTP/1.1" yields /done. Without any space, sp1 + 1 wraps to 0, so the second
    // search is still well defined and the check below catches the case.
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return "";
    return head.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace

PageServer::PageServer(std::filesystem::path page, Millis hold_limit)
    : page_(std::move(page)), hold_limit_(hold_limit) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("page server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname then writes the chosen one into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener_);
        throw std::runtime_error("page server: cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

PageServer::~PageServer() {
    stopping_ = true;
    released_.notify_all();
    // The acceptor is joined first, so no connection thread can be added after the list is swapped
    // out.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> left;
    {
        std::lock_guard lock(mu_);
        // The threads are joined outside the lock, because one serving /hold or /done needs mu_ to
        // finish.
        left.swap(connections_);
    }
    for (auto& t : left) t.join();
}

bool PageServer::done() const {
    std::lock_guard lock(mu_);
    return done_;
}

void PageServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms limit bounds how long the loop takes to notice stopping_.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void PageServer::serve(int fd) {
    std::string target = read_target(fd);
    // Drops a query: /page.html?x=1 becomes /page.html. Without a question mark find returns npos
    // and the whole target is kept; an empty target from a failed read ends in the 404 branch.
    std::string path = target.substr(0, target.find('?'));
    if (path == "/page.html") {
        std::ifstream f(page_, std::ios::binary);
        std::ostringstream body;
        body << f.rdbuf();
        write_all(fd, f ? reply("200 OK", "text/html; charset=utf-8", body.str())
                        : reply("500 Internal Server Error", "text/plain", "fixture missing"));
    } else if (path == "/hold") {
        std::unique_lock lock(mu_);
        // The predicate is checked before waiting, so a /hold that comes after /done is answered
        // at once.
        released_.wait_for(lock, hold_limit_, [this] { return done_ || stopping_.load(); });
        lock.unlock();
        write_all(fd, reply("204 No Content", "text/plain", ""));
    } else if (path == "/done") {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        released_.notify_all();
        write_all(fd, reply("204 No Content", "text/plain", ""));
    } else {
        write_all(fd, reply("404 Not Found", "text/plain", ""));
    }
    ::close(fd);
}

}  // namespace tessaly::e2e
