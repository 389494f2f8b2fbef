/*
 * Runs the real server binary as a child of the test and follows it through its printed lines and
 * its listening socket. The constructor fills a directory, builds the command line and
 * environment, and starts the child; unless told not to, it then waits for the port to be named
 * and for the socket to listen, and throws with the transcript when either fails. Around that core
 * stand temporary directories, ways to get a port, and the checks on a refused start.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/os_tools.hpp"

#ifndef TESSALY_SERVER_BINARY
#error "TESSALY_SERVER_BINARY must name the server binary"
#endif

namespace tessaly::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer and leaves the finished
    // name there.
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
    // An empty file gives an empty string, not nothing: only a file that cannot be opened counts
    // as missing.
    return s.str();
}

bool TempDir::exists(const std::string& name) const {
    return fs::exists(path_ / name);
}

std::uint16_t free_port() {
    asio::io_context ioc;
    // Port 0 lets the system pick. The acceptor closes on return, so another process may take the
    // port before the caller uses it.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::any(), 0));
    return a.local_endpoint().port();
}

HeldPort::HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    // The address still holds port 0 at the bind, so the system picks; getsockname then overwrites
    // it with the port really bound.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot hold a port");
    port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
    ::close(fd_);
}

ServerProcess::ServerProcess(ServerOptions options, std::shared_ptr<TempDir> dir)
    : dir_(dir ? std::move(dir) : std::make_shared<TempDir>()) {
    if (options.config) dir_->write("server-config.json", *options.config);
    for (const auto& [name, text] : options.files) dir_->write(name, text);
    ChildSpec launch;
    launch.argv = options.launcher;
    launch.argv.push_back(TESSALY_SERVER_BINARY);
    launch.cwd = dir_->path();
    launch.env["PORT"] = std::to_string(options.port.value_or(0));
    launch.pipe_stdin = options.pipe_stdin;
    launch.env["CONFIG_PATH"] =
        options.set_config_path ? std::optional<std::string>("server-config.json") : std::nullopt;
    // Applied last, so that a test can override or remove PORT and CONFIG_PATH too.
    for (const auto& [name, value] : options.env) launch.env[name] = value;
    child_ = std::make_unique<ChildProcess>(launch);
    if (options.wait_ready) wait_listening();
}

namespace {

// The port of a "Listening on" line (behind a time stamp or not), or nothing.
std::optional<std::uint16_t> listening_port(const std::string& line) {
    for (std::string_view prefix : {"Listening on 0.0.0.0:", "Listening on [::]:"}) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        // Parsing stops at the first character that is no digit, so text may follow the number.
        // Without digits, end stays at the start and the prefix is passed over, as is a number
        // above 65535: cut to 16 bits, 65616 would pass for 80.
        const char* digits = line.c_str() + at + prefix.size();
        char* end = nullptr;
        const unsigned long port = std::strtoul(digits, &end, 10);
        if (end != digits && port <= 65535) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> wait_named_port(ChildProcess& child, Millis timeout) {
    const auto at = child.wait_for_line(
        Stream::out, [](const std::string& l) { return listening_port(l).has_value(); }, timeout);
    if (!at) return std::nullopt;
    return listening_port(child.lines(Stream::out)[*at]);
}

// The first success is kept in port_, so later calls return at once. The banner is tried first;
// the socket is asked only while the server still runs.
std::uint16_t ServerProcess::port() {
    if (!port_) port_ = wait_named_port(*child_);
    // A launcher that sends standard output elsewhere: the port is read from
    // the server's own listening socket instead.
    if (!port_ && !child_->has_exited()) port_ = wait_listening_port(child_->pid(), backstop);
    if (!port_)
        throw std::runtime_error(
            std::string(child_->has_exited() ? "the server ended" : "the server hung") +
            " before naming its port\n" + transcript());
    return *port_;
}

void ServerProcess::wait_listening() {
    const std::uint16_t named = port();
    // Bound before the banner: with the system's port this holds at once.
    const bool listening = wait_until(
        [&] { return child_->has_exited() || listens_on(child_->pid(), named); }, backstop);
    // The wait also ends when the child exits, so its true result alone does not prove a listening
    // socket.
    if (child_->has_exited() || !listening)
        throw std::runtime_error("the server did not come up on port " + std::to_string(named) +
                                 "\n" + transcript());
}

std::optional<std::size_t> ServerProcess::wait_for_line(Stream s, std::string_view text,
                                                        Millis timeout, std::size_t from) {
    return child_->wait_for_line(s, text, timeout, from);
}

std::optional<std::size_t> ServerProcess::wait_for_line(Stream s, const LinePredicate& match,
                                                        Millis timeout, std::size_t from) {
    return child_->wait_for_line(s, match, timeout, from);
}

// Exactly twelve spaces: a thirteenth moves the first other character to index 13, and a line of
// spaces alone has none, so neither counts.
bool is_tunnel_line(const std::string& line) {
    return line.size() > 12 && line.find_first_not_of(' ') == 12;
}

// A failed ASSERT leaves only this function, and the caller runs on. The line count is asserted
// because err[0] is read next.
void expect_start_refused(ServerProcess& server, const std::string& warning) {
    auto status = server.wait_exit();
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
    // The index becomes a count: a tunnel command at index 6 makes end 7, which is also the index
    // of the line after it. If that line names IPv6, the result is 8.
    const std::size_t end = *at + 1;
    // Serving both families, the server names IPv6 on the line after the
    // tunnel; serving one, it warns of the other before the banner ends.
    const auto settled = [&] {
        if (child_->lines(Stream::out).size() > end) return true;
        for (const auto& line : child_->lines(Stream::err))
            if (line.starts_with("WARNING: IPv") &&
                line.find(" is not served (") != std::string::npos)
                return true;
        return child_->has_exited();
    };
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // Running out of time here is no failure: the tunnel line has been seen, and the answer comes
    // from what has been printed by then.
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
