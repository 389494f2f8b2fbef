#include "main/control_client.hpp"

#include "config/config.hpp"
#include "server/console_commands.hpp"
#include "server/control_protocol.hpp"

#include <cerrno>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace tessaly {

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

std::string shown(const std::filesystem::path& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute.lexically_normal()).string();
}

void no_server(std::ostream& err, const std::filesystem::path& path, const std::string& why) {
    err << "tessaly-server: no server answers on the control socket " << shown(path) << " (" << why
        << "); a server makes it beside its configuration file (CONFIG_PATH), or where "
           "TESSALY_CONTROL names another path\n"
        << std::flush;
}

// The connected descriptor, or why there is none.
std::variant<int, std::string> connect_to(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return std::string("the path is too long for a socket");
    text.copy(address.sun_path, text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return system_text(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return system_text(error);
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads once more into `lines`; false at the end of the stream or on an error.
bool read_into(int fd, LineSplitter& lines) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        return true;
    }
}

// How long a detaching console waits for the server to let go.
constexpr int detach_wait_ms = 2000;

// What one frame from the server asks of the client.
enum class Seen { more, ended_ok, ended_failed, refused };

Seen show(const ControlFrame& frame, std::ostream& out, std::ostream& err) {
    switch (frame.tag) {
        case control_tag::reply:
        case control_tag::out: out << frame.text << '\n' << std::flush; return Seen::more;
        case control_tag::err: err << frame.text << '\n' << std::flush; return Seen::more;
        case control_tag::end: return frame.text == "ok" ? Seen::ended_ok : Seen::ended_failed;
        case control_tag::refused:
            err << "tessaly-server: the server refused: " << frame.text << '\n' << std::flush;
            return Seen::refused;
        default: return Seen::more;  // a later server's frame
    }
}

// Shows what has been received, up to the end of a reply or a refusal (the
// rest waits for the next call); `more` when neither came.
Seen show_received(LineSplitter& from_server, std::ostream& out, std::ostream& err) {
    while (auto received = from_server.next()) {
        const auto frame = parse_control_frame(*received);
        if (!frame) continue;
        if (const Seen seen = show(*frame, out, err); seen != Seen::more) return seen;
    }
    return Seen::more;
}

// The connected descriptor, or -1 once `err` has been told why there is none.
int connect_or_say(const std::filesystem::path& path, std::ostream& err) {
    auto connected = connect_to(path);
    if (auto* fd = std::get_if<int>(&connected)) return *fd;
    no_server(err, path, std::get<std::string>(connected));
    return -1;
}

// Closes the descriptor however the client ends.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    int fd_;
};

// Says so to the server and shows what it still sends until it lets go (a
// refusal among it), waiting for it a little at most.
int detach(int fd, LineSplitter& from_server, std::ostream& out, std::ostream& err) {
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        for (Seen seen; (seen = show_received(from_server, out, err)) != Seen::more;)
            if (seen == Seen::refused) return ctl_no_server_status;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, detach_wait_ms) <= 0 || !read_into(fd, from_server) ||
            from_server.too_long())
            return ctl_ran_status;
    }
}

}  // namespace

int run_ctl(std::span<const std::string_view> words, std::ostream& out, std::ostream& err) {
    std::string line;
    for (std::string_view word : words) {
        if (!line.empty()) line += ' ';
        line.append(word);
    }
    if (line.size() > control_line_limit || line.find('\n') != std::string::npos) {
        err << "tessaly-server: a command is one line of at most " << control_line_limit << " bytes\n";
        return ctl_failed_status;
    }
    const auto path = control_socket_path(ConfigEnv::from_process());
    const int fd = connect_or_say(path, err);
    if (fd < 0) return ctl_no_server_status;
    Connection connection(fd);
    // Unsent, it is read all the same: a refusal comes before the request is read.
    const bool sent = send_all(fd, control_frame(control_tag::command, line));
    LineSplitter from_server;
    for (;;) {
        switch (show_received(from_server, out, err)) {
            case Seen::more: break;
            case Seen::ended_ok: return ctl_ran_status;
            case Seen::ended_failed: return ctl_failed_status;
            case Seen::refused: return ctl_no_server_status;
        }
        if (from_server.too_long() || !read_into(fd, from_server)) {
            if (!sent) {
                no_server(err, path, "the connection was closed at once");
            } else {
                err << "tessaly-server: the server on " << shown(path)
                    << " closed the connection before its reply ended\n"
                    << std::flush;
            }
            return ctl_no_server_status;
        }
    }
}

int run_attached_console(std::ostream& out, std::ostream& err) {
    const auto path = control_socket_path(ConfigEnv::from_process());
    const int fd = connect_or_say(path, err);
    if (fd < 0) return ctl_no_server_status;
    Connection connection(fd);
    // Unsent, the server's refusal is read below all the same.
    if (send_all(fd, control_frame(control_tag::attach, "")))
        err << "Attached to the server on " << shown(path)
        << " \u2013 type console commands; Ctrl-D detaches, the server runs on\n"
        << std::flush;

    LineSplitter from_server, typed;
    bool waiting = false;     // a command was sent and its reply has not ended
    bool input_ended = false;
    bool stop_sent = false;
    for (;;) {
        // One command at a time, as the server runs them.
        while (!waiting) {
            auto line = typed.next();
            if (typed.too_long()) {
                err << "tessaly-server: a console line is at most " << control_line_limit
                    << " bytes \u2013 detached\n";
                return ctl_failed_status;
            }
            if (!line) break;
            const auto command = parse_console_command(*line);
            if (command.name.empty()) continue;
            if (!send_all(fd, control_frame(control_tag::command, *line))) break;
            waiting = true;
            stop_sent = stop_sent || command.name == "stop";
        }
        if (!waiting && input_ended) return detach(fd, from_server, out, err);

        pollfd ready[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, 0, 0}};
        if (!waiting && !input_ended) ready[1].events = POLLIN;
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            err << "tessaly-server: " << system_text(errno) << '\n';
            return ctl_failed_status;
        }
        if (ready[0].revents != 0) {
            if (!read_into(fd, from_server) || from_server.too_long()) {
                if (stop_sent) return ctl_ran_status;  // it stopped as asked
                err << "tessaly-server: the server on " << shown(path) << " closed the connection\n"
                    << std::flush;
                return ctl_failed_status;
            }
            for (Seen seen; (seen = show_received(from_server, out, err)) != Seen::more;) {
                if (seen == Seen::refused) return ctl_no_server_status;
                waiting = false;
            }
        }
        if (ready[1].revents != 0 && !read_into(STDIN_FILENO, typed)) {
            input_ended = true;
            typed.feed("\n");  // a last line without its line feed
        }
    }
}

}  // namespace tessaly
