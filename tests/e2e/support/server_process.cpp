#include "support/server_process.hpp"

#include "support/os_tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <unistd.h>

#ifndef TESSALY_SERVER_BINARY
#error "TESSALY_SERVER_BINARY must name the server binary"
#endif

namespace tessaly::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaly-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::optional<std::string> TempDir::read(const std::string& name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool TempDir::exists(const std::string& name) const { return fs::exists(path_ / name); }

TempDir::Contents TempDir::contents() const {
    Contents found;
    for (const auto& e : fs::recursive_directory_iterator(path_)) {
        std::optional<std::string> text;
        if (e.is_regular_file()) text = read(fs::relative(e.path(), path_).string());
        found.emplace(e.path(), std::move(text));
    }
    return found;
}

void TempDir::restore(const Contents& kept) const {
    std::vector<fs::path> added;
    for (const auto& e : fs::recursive_directory_iterator(path_))
        if (!kept.contains(e.path())) added.push_back(e.path());
    std::error_code ignored;
    for (const auto& p : added) fs::remove_all(p, ignored);
    for (const auto& [p, text] : kept) {
        if (!text) {
            fs::create_directories(p, ignored);
        } else if (read(fs::relative(p, path_).string()) != text) {
            write(fs::relative(p, path_).string(), *text);
        }
    }
}

std::uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::any(), 0));
    return a.local_endpoint().port();
}

HeldPort::HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot hold a port");
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() { ::close(fd_); }

ServerProcess::ServerProcess(ServerOptions options, std::shared_ptr<TempDir> dir)
    : dir_(dir ? std::move(dir) : std::make_shared<TempDir>()) {
    if (options.config) dir_->write("server-config.json", *options.config);
    for (const auto& [name, text] : options.files) dir_->write(name, text);
    // A port picked here can be taken by someone else before the server binds
    // it; only then is a new one tried, from the folder as the test left it (a
    // start that lost the race may have written the default file or set a
    // world aside).
    const auto before = dir_->contents();
    int tries = options.port ? 1 : 3;
    for (int i = 0; i < tries; ++i) {
        if (i > 0) dir_->restore(before);
        if (start(options)) return;
    }
    throw std::runtime_error("the server did not come up on port " + std::to_string(port_) +
                             "\n" + transcript());
}

bool ServerProcess::start(const ServerOptions& options) {
    port_ = options.port ? *options.port : free_port();
    ChildSpec launch;
    launch.argv = options.launcher;
    launch.argv.push_back(TESSALY_SERVER_BINARY);
    launch.cwd = dir_->path();
    launch.env["PORT"] = std::to_string(port_);
    launch.pipe_stdin = options.pipe_stdin;
    launch.env["CONFIG_PATH"] = options.set_config_path
                                  ? std::optional<std::string>("server-config.json")
                                  : std::nullopt;
    for (const auto& [name, value] : options.env) launch.env[name] = value;
    child_ = std::make_unique<ChildProcess>(launch);
    if (!options.wait_ready) return true;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (child_->has_exited()) {
            child_->wait_exit(1s);
            bool taken = child_->wait_for_line(Stream::err, [](const std::string& l) {
                return l.find("Failed to bind address") != std::string::npos;
            }, 0ms).has_value();
            if (taken && !options.port) return false;
            throw std::runtime_error("the server ended during start-up\n" + transcript());
        }
        if (listens_on(child_->pid(), port_)) return true;
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("the server did not listen on its port within 5 s\n" + transcript());
}

std::optional<std::size_t> ServerProcess::wait_for_line(Stream s, std::string_view text,
                                                        Millis timeout, std::size_t from) {
    return child_->wait_for_line(s, text, timeout, from);
}

std::optional<std::size_t> ServerProcess::wait_for_line(Stream s, const LinePredicate& match,
                                                        Millis timeout, std::size_t from) {
    return child_->wait_for_line(s, match, timeout, from);
}

bool is_tunnel_line(const std::string& line) {
    return line.size() > 12 && line.find_first_not_of(' ') == 12;
}

void expect_start_refused(ServerProcess& server, const std::string& warning) {
    auto status = server.wait_exit(5s);
    ASSERT_TRUE(status) << "the server must end by itself\n" << server.transcript();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 78);
    const auto err = server.lines(Stream::err);
    ASSERT_EQ(err.size(), 1u) << server.transcript();
    EXPECT_TRUE(err[0].starts_with(warning)) << err[0];
    EXPECT_TRUE(err[0].ends_with(", then start it again")) << err[0];
}

std::optional<std::size_t> ServerProcess::wait_banner(Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto at = child_->wait_for_line(Stream::out, is_tunnel_line, timeout);
    if (!at) return std::nullopt;
    const std::size_t end = *at + 1;
    // Serving both families, the server names IPv6 on the line after the
    // tunnel; serving one, it warns of the other before the banner ends.
    const auto settled = [&] {
        if (child_->lines(Stream::out).size() > end) return true;
        for (const auto& line : child_->lines(Stream::err))
            if (line.starts_with("WARNING: IPv") && line.find(" is not served (") != std::string::npos)
                return true;
        return child_->has_exited();
    };
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    wait_until(settled, std::max(left, Millis(0)));
    const auto out = child_->lines(Stream::out);
    const bool ipv6 = out.size() > end && out[end].starts_with("Listening on [::]:");
    return ipv6 ? end + 1 : end;
}

std::string ServerProcess::transcript() const {
    std::string t = "--- server stdout:\n";
    for (const auto& l : child_->lines(Stream::out)) t += l + "\n";
    t += "--- server stderr:\n";
    for (const auto& l : child_->lines(Stream::err)) t += l + "\n";
    return t;
}

}  // namespace tessaly::e2e
