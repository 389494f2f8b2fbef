/*
 * Cuts the bytes of a descriptor into console lines and runs each one as a command from a detached
 * thread. ConsoleInput::next() serves what pending_ already holds before it reads again, so
 * several lines that arrive in one read come out one per call. Its flags carry over between calls:
 * whether a dropped line's tail is still arriving, whether a pause was reported, and whether input
 * has ended. start_console turns each event into a console message or a run_console_line call, and
 * leaves its loop at the end of input or after a plain stop.
 */
#include "server/console_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "protocol/console.hpp"
#include "server/console_runner.hpp"

namespace tessaly {

namespace {

// Another job holds the terminal's foreground.
bool in_background_of_terminal(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    // tcgetpgrp gives -1 when it fails, as for a pipe; that counts as not in the background, so
    // next() ends the input rather than retrying forever.
    return foreground > 0 && foreground != ::getpgrp();
}

std::string closed_line(const std::string& why) {
    return "Console closed (" + (why.empty() ? std::string("end of input") : why) +
           ") \u2013 the server runs on; stop it with Ctrl-C or SIGTERM";
}

}  // namespace

// It reads the descriptor, not stdio's stdin: a stdio read holds stdin's lock
// while it waits, and the stop's flush of all streams would then wait for the
// host's next line.
ConsoleEvent ConsoleInput::next() {
    using Kind = ConsoleEvent::Kind;
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            // This line feed closes a line already reported as too long, so its tail goes silently
            // and the text behind it is kept.
            const bool was_discarding = discarding_;
            discarding_ = false;
            if (was_discarding) {
                pending_.erase(0, end + 1);
                continue;
            }
            // Reached when the line feed comes in the same read that crosses the limit: 65,530
            // bytes held plus 10 more and a line feed make 65,540, over 65,536. Nothing is left to
            // discard afterwards.
            if (end > console_line_limit) {
                pending_.erase(0, end + 1);
                return {Kind::too_long, {}};
            }
            ConsoleEvent line{Kind::line, pending_.substr(0, end)};
            pending_.erase(0, end + 1);
            return line;
        }
        if (discarding_) {
            pending_.clear();
        } else if (pending_.size() > console_line_limit) {
            pending_.clear();
            discarding_ = true;
            return {Kind::too_long, {}};
        }
        // Checked only once no whole line is left: an unterminated last line goes out first, and
        // the following call reports the end.
        if (end_) {
            if (pending_.empty()) return {Kind::ended, *end_};
            ConsoleEvent last{Kind::line, std::move(pending_)};  // without its line feed
            pending_.clear();
            return last;
        }

        char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        const int error = errno;
        if (n > 0) {
            paused_ = false;
            pending_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            // A console left non-blocking by another program: wait, never spin.
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (n < 0 && error == EIO && in_background_of_terminal(fd_)) {
            // Only a read that brings bytes clears paused_, so repeated retries report one pause.
            if (!paused_) {
                paused_ = true;
                return {Kind::paused, {}};
            }
            ::poll(nullptr, 0, console_background_retry_ms);
            continue;
        }
        end_ = n == 0 ? std::string() : std::generic_category().message(error);
        if (discarding_) pending_.clear();  // the tail of a dropped line
    }
}

bool has_console_input(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return false;
    struct stat input {
    }, null{};
    if (::fstat(fd, &input) != 0) return false;
    // Compares device numbers, not paths, so /dev/null is recognised however it was opened.
    return !(S_ISCHR(input.st_mode) && ::stat("/dev/null", &null) == 0 &&
             input.st_rdev == null.st_rdev);
}

void start_console(ConsoleTarget target) {
    if (!has_console_input(STDIN_FILENO)) return;
    std::thread([target = std::move(target)] {
        ConsoleInput input(STDIN_FILENO);
        for (;;) {
            ConsoleEvent event = input.next();
            switch (event.kind) {
                case ConsoleEvent::Kind::too_long:
                    console_line("Console line too long (over " +
                                 std::to_string(console_line_limit) + " bytes) \u2013 ignored");
                    continue;
                case ConsoleEvent::Kind::paused:
                    console_line(
                        "Console paused: the server runs in the background of its terminal "
                        "\u2013 bring it to the foreground (fg) to type commands");
                    continue;
                case ConsoleEvent::Kind::ended:
                    console_line(closed_line(event.text));
                    return;
                case ConsoleEvent::Kind::line:
                    break;
            }
            auto command = parse_console_command(event.text);
            if (command.name.empty()) continue;
            // The server is on its way out: nothing more to read or to say.
            const bool stopping = stops_now(command);
            // The command is moved away here, so stops_now had to be asked before. The reply is
            // printed from the home loop, and this thread reads on without waiting for it.
            run_console_line(target, std::move(command), [](const ConsoleReply& reply) {
                for (const auto& text : reply.lines) console_line(text);
            });
            if (stopping) return;
        }
    }).detach();
}

}  // namespace tessaly
