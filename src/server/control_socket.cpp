#include "server/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "connection/nonblocking_write.hpp"
#include "protocol/console.hpp"
#include "server/console_runner.hpp"
#include "server/control_protocol.hpp"

namespace tessaly {

namespace {

namespace net = boost::asio;
using local = net::local::stream_protocol;

// The socket file this server made (and may remove), told from another of the
// same path by its device and inode, for remove_control_socket.
struct OurSocketFile {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
};
std::mutex our_socket_file_mutex;
std::optional<OurSocketFile> our_socket_file;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

void warn(const std::filesystem::path& path, const std::string& why) {
    console_warning("WARNING: The control socket " + path.string() + " " + why +
                    " \u2013 the server runs without one");
}

// The one line a refused peer gets, written without waiting: the socket is new
// and the line short, and a peer that cannot take it loses nothing it needs.
void refuse_at_once(local::socket& socket, std::string_view why) {
    std::string frame = control_frame(control_tag::refused, why);
    const iovec piece{frame.data(), frame.size()};
    write_without_waiting(socket.native_handle(), std::span(&piece, 1));
    boost::system::error_code ignored;
    socket.close(ignored);
}

bool permitted(local::socket& socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

// One client. Its reading and its commands live on the home loop, one command
// at a time (no more is read meanwhile, so a client that sends without end
// waits for the kernel, not the server for it). What it is sent may come from
// any thread (replies under the hub's lock, console lines, the saver): it is
// written at once without waiting. A reply waits whole for the socket to take
// it, and the next command is read once it is on its way; the console's lines
// wait in a bounded buffer beside it.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(local::socket socket, ConsoleTarget target, std::function<void()> on_end)
        : socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          target_(std::move(target)),
          on_end_(std::move(on_end)) {}

    void start() { run_lines(); }

    // Console lines and refusals: a reader that lets them pile up is dropped.
    void send(std::string_view frames) {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        out_.append(frames);
        if (out_.size() > control_output_limit + control_reply_window) {
            end_locked();  // too slow a reader: dropped
            return;
        }
        if (!write_waiting_) flush_locked();
    }

    // The running command's reply frames; `last`: nothing more of it comes,
    // and once these are on their way the next line is read. `later_part`:
    // the end of a later reply, which may come before the reply it ends.
    void answer(std::vector<std::string> frames, bool last, bool later_part = false) {
        std::lock_guard lock(mutex_);
        if (later_part && !replied_) {
            early_end_ = std::move(frames);
            return;
        }
        if (!later_part) {
            replied_ = true;
            if (early_end_) {
                for (auto& frame : *early_end_) frames.push_back(std::move(frame));
                early_end_.reset();
                last = true;
            }
        }
        if (last) replied_ = false;
        if (ended_) {
            if (last) post_command_done();
            return;
        }
        for (auto& frame : frames) reply_.push_back(std::move(frame));
        reply_last_ = reply_last_ || last;
        fill_locked();
        if (!write_waiting_) flush_locked();
    }

private:
    void read() {
        socket_.async_read_some(
            net::buffer(buffer_),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (ec) return self->close();
                self->in_.feed(std::string_view(self->buffer_.data(), n));
                self->run_lines();
            });
    }

    void run_lines() {
        while (!busy_ && !closed_) {
            // Dropped (too slow a reader): what it asked and we read is not run.
            if (dropped()) return close();
            auto line = in_.next();
            if (in_.too_long()) {
                return refuse("Line too long (over " + std::to_string(control_line_limit) +
                              " bytes) \u2013 the connection is closed");
            }
            if (!line) return read();
            handle(*line);
        }
    }

    void attach() {
        if (feed_) return;
        attached_ = true;
        std::weak_ptr<ControlSession> weak = weak_from_this();
        feed_ = add_console_listener([weak](ConsoleStream stream, std::string_view text) {
            if (auto self = weak.lock())
                self->send(control_frame(
                    stream == ConsoleStream::out ? control_tag::out : control_tag::err, text));
        });
    }

    void handle(const std::string& line) {
        const auto frame = parse_control_frame(line);
        if (frame && frame->tag == control_tag::attach) return attach();
        if (!frame || frame->tag != control_tag::command)
            return refuse("Not a control request \u2013 the connection is closed");
        auto command = parse_console_command(frame->text);
        if (command.name.empty()) return send(control_end(false));
        // The log keeps what was asked from afar and what came of it.
        console_line("[control] " + console_safe(logged_line(frame->text)));
        // The stop's own lines are its answer, up to the end of the connection
        // (a countdown's start or cancel is answered like any other command).
        if (stops_now(command)) attach();
        busy_ = true;
        auto self = shared_from_this();
        run_console_line(
            target_, std::move(command),
            [self](const ConsoleReply& reply) {
                if (reply.failed || !reply.looks_only)
                    for (const auto& text : reply.lines) console_line(text);
                // An attached console has had the logged lines already, as printed.
                std::vector<std::string> frames;
                if (!self->attached_ || (reply.looks_only && !reply.failed))
                    for (const auto& text : reply.lines)
                        frames.push_back(control_frame(control_tag::reply, text));
                const bool last = !reply.later;
                if (last && !reply.stop) frames.push_back(control_end(reply.failed));
                self->answer(std::move(frames), last);
            },
            [self](std::string line, bool failed) {
                // An attached console has had the line already, as it was printed.
                std::vector<std::string> frames;
                if (!self->attached_ && !line.empty())
                    frames.push_back(control_frame(control_tag::reply, line));
                frames.push_back(control_end(failed));
                self->answer(std::move(frames), true, true);
            });
    }

    // Under mutex_, from any thread.
    void post_command_done() {
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            self->busy_ = false;
            self->run_lines();
        });
    }

    void refuse(const std::string& why) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                out_ += control_frame(control_tag::refused, why);
                if (!write_waiting_) flush_locked();
                end_locked();
            }
        }
        close();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (feed_) remove_console_listener(*feed_);
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            out_.clear();
            reply_.clear();
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
        on_end_();
    }

    bool dropped() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    // Under mutex_. Shutting the socket down ends the read that waits on the
    // home loop, which then closes it there; a command still answering is
    // let go at once.
    void end_locked() {
        ended_ = true;
        out_.clear();
        reply_.clear();
        ::shutdown(fd_, SHUT_RDWR);
        if (reply_last_) {
            reply_last_ = false;
            post_command_done();
        }
    }

    // Under mutex_: the reply moves into what is written as the socket takes it.
    void fill_locked() {
        while (!reply_.empty() && out_.size() < control_reply_window) {
            out_ += reply_.front();
            reply_.pop_front();
        }
        if (reply_.empty() && reply_last_) {
            reply_last_ = false;
            post_command_done();
        }
    }

    // Under mutex_.
    void flush_locked() {
        for (fill_locked(); !out_.empty(); fill_locked()) {
            const iovec piece{out_.data(), out_.size()};
            const WriteOutcome sent = write_without_waiting(fd_, std::span(&piece, 1));
            if (sent.taken > 0) {
                out_.erase(0, sent.taken);
                continue;
            }
            if (sent.full) {
                write_waiting_ = true;
                net::post(socket_.get_executor(),
                          [self = shared_from_this()] { self->wait_writable(); });
                return;
            }
            end_locked();
            return;
        }
    }

    void wait_writable() {
        if (closed_) return;
        socket_.async_wait(local::socket::wait_write,
                           [self = shared_from_this()](boost::system::error_code ec) {
                               std::lock_guard lock(self->mutex_);
                               self->write_waiting_ = false;
                               if (ec) return;
                               if (!self->ended_) self->flush_locked();
                           });
    }

    local::socket socket_;
    const int fd_;
    ConsoleTarget target_;
    std::function<void()> on_end_;
    // The home loop's.
    LineSplitter in_;
    std::array<char, 4096> buffer_{};
    bool busy_ = false;  // a command runs; nothing more is read meanwhile
    bool closed_ = false;
    std::optional<std::uint64_t> feed_;
    std::atomic<bool> attached_{false};
    // Any thread's, under mutex_.
    std::mutex mutex_;
    std::string out_;                // being written
    std::deque<std::string> reply_;  // the reply's frames not yet in out_
    bool reply_last_ = false;        // the reply is whole: the next line is read once it is in out_
    bool replied_ = false;           // the running command's reply has come
    std::optional<std::vector<std::string>> early_end_;  // its later end, come first
    bool write_waiting_ = false;
    bool ended_ = false;
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    ControlServer(local::acceptor acceptor, ConsoleTarget target)
        : acceptor_(std::move(acceptor)),
          retry_(acceptor_.get_executor()),
          target_(std::move(target)) {}

    void accept() {
        acceptor_.async_accept(
            [self = shared_from_this()](boost::system::error_code ec, local::socket socket) {
                if (ec) {
                    // Out of descriptors, say: try again shortly rather than spin.
                    self->retry_.expires_after(std::chrono::milliseconds(100));
                    self->retry_.async_wait([self](boost::system::error_code) { self->accept(); });
                    return;
                }
                self->admit(std::move(socket));
                self->accept();
            });
    }

private:
    void admit(local::socket socket) {
        if (!permitted(socket)) {
            return refuse_at_once(socket,
                                  "Not permitted: this server's control socket answers only "
                                  "the user it runs as and root");
        }
        if (sessions_ >= max_control_connections) {
            return refuse_at_once(socket, "Too many control connections (at most " +
                                              std::to_string(max_control_connections) +
                                              ") \u2013 try again later");
        }
        ++sessions_;
        std::make_shared<ControlSession>(std::move(socket), target_, [self = shared_from_this()] {
            --self->sessions_;
        })->start();
    }

    local::acceptor acceptor_;
    net::steady_timer retry_;
    ConsoleTarget target_;
    std::size_t sessions_ = 0;  // the home loop's
};

// True when the path is free for a new socket: nothing there, or a socket
// file nobody answers on (removed). Otherwise warned of.
bool free_socket_path(const std::filesystem::path& path) {
    struct stat found {};
    if (::lstat(path.c_str(), &found) != 0) {
        if (errno == ENOENT) return true;
        warn(path, "cannot be checked (" + system_text(errno) + ")");
        return false;
    }
    if (!S_ISSOCK(found.st_mode)) {
        warn(path, "is taken by a file that is not a socket");
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        warn(path, "has too long a path for a socket");
        return false;
    }
    text.copy(address.sun_path, text.size());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        warn(path, "cannot be checked (" + system_text(errno) + ")");
        return false;
    }
    const int answered =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    // A full queue (EAGAIN) still means that somebody listens.
    if (answered == 0 || error == EAGAIN) {
        warn(path, "is answered by another server");
        return false;
    }
    if (error != ECONNREFUSED) {
        warn(path, "cannot be checked (" + system_text(error) + ")");
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        warn(path, "is left over from an earlier server and cannot be removed (" +
                       system_text(errno) + ")");
        return false;
    }
    return true;
}

}  // namespace

void start_control_socket(ConsoleTarget target, const std::filesystem::path& path) {
    if (!free_socket_path(path)) return;
    local::acceptor acceptor(target.home);
    boost::system::error_code ec;
    try {
        const local::endpoint endpoint(path.string());
        acceptor.open(endpoint.protocol(), ec);
        // Before bind, so that the file is made 0600 and never wider: the
        // socket's own mode is the one its file is created with.
        if (!ec && ::fchmod(acceptor.native_handle(), S_IRUSR | S_IWUSR) != 0)
            ec.assign(errno, boost::system::generic_category());
        if (!ec) acceptor.bind(endpoint, ec);
    } catch (const boost::system::system_error& e) {  // a path too long for a socket
        ec = e.code();
    }
    if (ec) return warn(path, "cannot be made (" + ec.message() + ")");
    struct stat bound {};
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::stat(path.c_str(), &bound) != 0) {
        ec.assign(errno, boost::system::generic_category());
    } else {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        ::unlink(path.c_str());
        return warn(path, "cannot be made (" + ec.message() + ")");
    }
    {
        std::lock_guard lock(our_socket_file_mutex);
        our_socket_file = OurSocketFile{path, bound.st_dev, bound.st_ino};
    }
    std::make_shared<ControlServer>(std::move(acceptor), std::move(target))->accept();
}

void remove_control_socket() {
    std::lock_guard lock(our_socket_file_mutex);
    if (!our_socket_file) return;
    struct stat now {};
    if (::lstat(our_socket_file->path.c_str(), &now) == 0 &&
        now.st_dev == our_socket_file->device && now.st_ino == our_socket_file->inode)
        ::unlink(our_socket_file->path.c_str());
    our_socket_file.reset();
}

}  // namespace tessaly
