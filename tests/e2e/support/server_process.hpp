// The real server binary in a directory of its own, on the port the system
// picks for it (PORT=0) unless a test names one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tessaly::e2e {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the last owner lets go.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const;
    std::optional<std::string> read(const std::string& name) const;  // nothing when missing
    bool exists(const std::string& name) const;

private:
    std::filesystem::path path_;
};

struct ServerOptions {
    std::optional<std::string> config{};         // server-config.json; nothing: a first start
    std::map<std::string, std::string> files{};  // more files to put beside it (world.json, ...)
    bool set_config_path = true;                 // CONFIG_PATH=server-config.json, else unset
    std::optional<std::uint16_t> port{};         // PORT; default 0, the system's choice
    bool wait_ready = true;                      // wait until the server listens on its port
    bool pipe_stdin = false;                     // the console a pipe (write_stdin), else /dev/null
    std::map<std::string, std::optional<std::string>> env{};  // set (or, nullopt, removed)
    std::vector<std::string> launcher{};  // run the server through this command (nohup)
};

// A loopback TCP port nobody listens on at the moment of asking. Only for
// programs that cannot be told to pick their own (a port nobody answers on).
std::uint16_t free_port();

// The port the server in `child` names in its banner's "Listening on" line,
// waited for; nothing when it ends or hangs first.
std::optional<std::uint16_t> wait_named_port(ChildProcess& child, Millis timeout = backstop);

// A port kept taken: listened on, on every IPv4 interface, until destroyed.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class ServerProcess {
public:
    // Starts the server in `dir` (a new directory when null) and, unless told
    // otherwise, waits until it listens on its port. Throws std::runtime_error
    // with everything the server printed when it ends instead, or hangs.
    explicit ServerProcess(ServerOptions options = {}, std::shared_ptr<TempDir> dir = nullptr);

    // The port the server named in its banner, waited for when not yet seen.
    // Throws std::runtime_error when the server ends or hangs without one.
    std::uint16_t port();
    const std::shared_ptr<TempDir>& dir() const { return dir_; }
    ChildProcess& child() { return *child_; }

    std::optional<std::size_t> wait_for_line(Stream s, std::string_view text,
                                             Millis timeout = backstop, std::size_t from = 0);
    std::optional<std::size_t> wait_for_line(Stream s, const LinePredicate& match,
                                             Millis timeout = backstop, std::size_t from = 0);
    std::vector<std::string> lines(Stream s) const { return child_->lines(s); }
    // Waits for the banner's last line, the tunnel command of the Internet
    // hint, and the IPv6 line that follows it when both families are served;
    // the number of standard output lines up to and including them.
    std::optional<std::size_t> wait_banner(Millis timeout = backstop);
    void send_signal(int sig) { child_->send_signal(sig); }
    // Console input: see ChildProcess.
    bool write_stdin(std::string_view text) { return child_->write_stdin(text); }
    void close_stdin() { child_->close_stdin(); }
    std::optional<ExitStatus> wait_exit(Millis timeout = backstop) {
        return child_->wait_exit(timeout);
    }

    // Both streams, for failure messages.
    std::string transcript() const;

private:
    // Waits for the line that names the port, then for the socket itself: a
    // port a test named may be taken, and the server then ends after its banner.
    void wait_listening();

    std::shared_ptr<TempDir> dir_;
    std::optional<std::uint16_t> port_;
    std::unique_ptr<ChildProcess> child_;
};

// The banner's last line: twelve spaces, then a command.
bool is_tunnel_line(const std::string& line);

// Checks a start that a file it cannot use has refused: the server ends by
// itself with status 78, and one line on standard error begins with
// `warning` and ends by telling the operator to start it again.
void expect_start_refused(ServerProcess& server, const std::string& warning);

}  // namespace tessaly::e2e
