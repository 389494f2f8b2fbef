#include "main/control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "server/console_commands.hpp"
#include "server/control_protocol.hpp"

namespace tessaly {

namespace {

namespace fs = std::filesystem;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

std::string shown_path(const fs::path& path) {
    std::error_code ec;
    const auto absolute = fs::absolute(path, ec);
    return (ec ? path : absolute.lexically_normal()).string();
}

// The length of the UTF-8 sequence at the start of `text` and its code
// point; 0 when it is not one (overlong, a surrogate, cut short, ...).
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append(prefix);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

void no_server(std::ostream& err, const fs::path& path, const std::string& why,
               std::string_view also = {}) {
    err << "tessaly-server: no server answers on the control socket " << shown_path(path) << " ("
        << why << ")" << also
        << "; a server makes it beside its configuration file (CONFIG_PATH), or where "
           "TESSALY_CONTROL names another path\n"
        << std::flush;
}

// Where a server may answer, in the order tried: TESSALY_CONTROL alone when
// it is set; else beside the configuration file, then the service's socket.
// A place to look, and whether a service's own user may answer there: only on
// a path the operator named or the service's own, never on one merely beside
// the configuration in whatever folder this runs in (another user's, maybe).
struct SocketPlace {
    fs::path path;
    bool service_may_answer = false;
};

std::vector<SocketPlace> socket_paths() {
    const ConfigEnv env = ConfigEnv::from_process();
    const bool named = env.control && !env.control->empty();
    std::vector<SocketPlace> places{{control_socket_path(env), named}};
    if (named) return places;
    const char* service = std::getenv("TESSALY_SERVICE_SOCKET");
    places.push_back(
        {service && *service ? fs::path(service) : fs::path(service_control_socket), true});
    return places;
}

// The connected descriptor, or -1 with the connect's error.
int connect_to(const fs::path& path, int& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        error = ENAMETOOLONG;
        return -1;
    }
    text.copy(address.sun_path, text.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<SocketFolder> folder_of(const fs::path& socket) {
    std::error_code ec;
    const fs::path folder = fs::absolute(socket, ec).lexically_normal().parent_path();
    struct stat self {
    }, parent{};
    if (ec || ::lstat(folder.c_str(), &self) != 0 ||
        ::stat(folder.parent_path().c_str(), &parent) != 0)
        return std::nullopt;
    return SocketFolder{self.st_uid, S_ISDIR(self.st_mode) && (self.st_mode & 022) == 0,
                        parent.st_uid, (parent.st_mode & 022) == 0};
}

// Before anything is sent: whoever answers must be a server of ours.
bool peer_may_be_trusted(int fd, const fs::path& path, bool service_may_answer, std::ostream& err) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        err << "tessaly-server: cannot tell who answers on the control socket " << shown_path(path)
            << " (" << system_text(errno) << ") \u2013 nothing was sent\n"
            << std::flush;
        return false;
    }
    const auto folder = service_may_answer ? folder_of(path) : std::nullopt;
    if (control_peer_trusted(peer.uid, ::geteuid(), folder)) return true;
    err << "tessaly-server: the control socket " << shown_path(path) << " is answered by user "
        << peer.uid
        << ", neither you nor root nor the owner of a folder only it may write "
           "\u2013 nothing was sent\n"
        << std::flush;
    return false;
}

// The connected descriptor of a server that may be trusted, or -1 once `err`
// has been told why there is none.
int connect_or_say(fs::path& path, std::ostream& err) {
    const auto places = socket_paths();
    std::string first_error;
    for (std::size_t i = 0; i < places.size(); ++i) {
        int error = 0;
        const int fd = connect_to(places[i].path, error);
        if (fd >= 0) {
            path = places[i].path;
            if (peer_may_be_trusted(fd, path, places[i].service_may_answer, err)) return fd;
            ::close(fd);
            return -1;
        }
        if (error == EACCES || error == EPERM) {
            err << "tessaly-server: the control socket " << shown_path(places[i].path)
                << ": permission denied: run it as the server's user or as root\n"
                << std::flush;
            return -1;
        }
        if (i == 0) first_error = system_text(error);
        // Nothing there: the next place, else the first one's answer.
        if (error == ENOENT && i + 1 < places.size()) continue;
        path = places[0].path;
        if (i == 0) {
            no_server(err, places[0].path, first_error);
        } else {
            no_server(err, places[0].path, first_error,
                      ", nor on the service's " + shown_path(places[i].path) + " (" +
                          system_text(error) + ")");
        }
        return -1;
    }
    return -1;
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

// What the server has sent so far, shown as it comes.
struct Shown {
    std::ostream& out;
    std::ostream& err;
    bool warned = false;  // a line on the server's standard error came
};

Seen show(const ControlFrame& frame, Shown& shown) {
    switch (frame.tag) {
        case control_tag::reply:
        case control_tag::out:
            shown.out << shown_from_server(frame.text) << '\n' << std::flush;
            return Seen::more;
        case control_tag::err:
            shown.warned = true;
            shown.err << shown_from_server(frame.text) << '\n' << std::flush;
            return Seen::more;
        case control_tag::end:
            return frame.text == "ok" ? Seen::ended_ok : Seen::ended_failed;
        case control_tag::refused:
            shown.err << "tessaly-server: the server refused: " << shown_from_server(frame.text)
                      << '\n'
                      << std::flush;
            return Seen::refused;
        default:
            return Seen::more;  // a later server's frame
    }
}

// Shows what has been received, up to the end of a reply or a refusal (the
// rest waits for the next call); `more` when neither came.
Seen show_received(LineSplitter& from_server, Shown& shown) {
    while (auto received = from_server.next()) {
        const auto frame = parse_control_frame(*received);
        if (!frame) continue;
        if (const Seen seen = show(*frame, shown); seen != Seen::more) return seen;
    }
    return Seen::more;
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
int detach(int fd, LineSplitter& from_server, Shown& shown) {
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        for (Seen seen; (seen = show_received(from_server, shown)) != Seen::more;)
            if (seen == Seen::refused) return ctl_no_server_status;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, detach_wait_ms) <= 0 || !read_into(fd, from_server) ||
            from_server.too_long()) {
            shown.err << "Detached; the server goes on running.\n" << std::flush;
            return ctl_ran_status;
        }
    }
}

}  // namespace

bool control_peer_trusted(uid_t peer, uid_t caller, const std::optional<SocketFolder>& folder) {
    if (peer == caller || peer == 0) return true;
    return folder && folder->private_to_owner && folder->owner == peer && folder->parent_private &&
           (folder->parent_owner == 0 || folder->parent_owner == caller);
}

std::string shown_from_server(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text, code);
        if (length == 0) {
            append_hex(out, "\\x", static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        if ((code < 0x20 && code != '\t') || code == 0x7F)
            append_hex(out, "\\x", static_cast<unsigned>(code), 2);
        else if (code >= 0x80 && code < 0xA0)
            append_hex(out, "\\u", static_cast<unsigned>(code), 4);
        else
            out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

int run_ctl(std::span<const std::string_view> words, std::ostream& out, std::ostream& err) {
    std::string line;
    for (std::string_view word : words) {
        if (!line.empty()) line += ' ';
        line.append(word);
    }
    if (line.size() > control_line_limit || line.find('\n') != std::string::npos) {
        err << "tessaly-server: a command is one line of at most " << control_line_limit
            << " bytes\n";
        return ctl_failed_status;
    }
    // A stop has no end of its own: the server's last lines, then the connection ends.
    const bool stopping = stops_now(parse_console_command(line));
    fs::path path;
    const int fd = connect_or_say(path, err);
    if (fd < 0) return ctl_no_server_status;
    Connection connection(fd);
    // Unsent, it is read all the same: a refusal comes before the request is read.
    const bool sent = send_all(fd, control_frame(control_tag::command, line));
    LineSplitter from_server;
    Shown shown{out, err};
    for (;;) {
        switch (show_received(from_server, shown)) {
            case Seen::more:
                break;
            case Seen::ended_ok:
                return ctl_ran_status;
            case Seen::ended_failed:
                return ctl_failed_status;
            case Seen::refused:
                return ctl_no_server_status;
        }
        if (from_server.too_long() || !read_into(fd, from_server)) {
            // Stopped as asked; a warning among its lines (the world not saved) fails it.
            if (sent && stopping && !from_server.too_long())
                return shown.warned ? ctl_failed_status : ctl_ran_status;
            if (!sent) {
                no_server(err, path, "the connection was closed at once");
            } else {
                err << "tessaly-server: the server on " << shown_path(path)
                    << " closed the connection before its reply ended\n"
                    << std::flush;
            }
            return ctl_no_server_status;
        }
    }
}

int run_attached_console(std::ostream& out, std::ostream& err) {
    fs::path path;
    const int fd = connect_or_say(path, err);
    if (fd < 0) return ctl_no_server_status;
    Connection connection(fd);
    // Unsent, the server's refusal is read below all the same.
    if (send_all(fd, control_frame(control_tag::attach, "")))
        err << "Attached to the server on " << shown_path(path)
            << " \u2013 type console commands; Ctrl-D detaches, the server runs on\n"
            << std::flush;

    LineSplitter from_server, typed;
    Shown shown{out, err};
    bool waiting = false;  // a command was sent and its reply has not ended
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
            stop_sent = stop_sent || stops_now(command);
        }
        if (!waiting && input_ended) return detach(fd, from_server, shown);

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
                err << "tessaly-server: the server on " << shown_path(path)
                    << " closed the connection\n"
                    << std::flush;
                return ctl_failed_status;
            }
            for (Seen seen; (seen = show_received(from_server, shown)) != Seen::more;) {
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
