#include "server/console_reader.hpp"

#include "protocol/console.hpp"
#include "server/console_commands.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tessaly {

namespace {

// The next line of standard input without its line feed; false at the end of
// input or when it cannot be read. It reads the descriptor, not stdio's stdin:
// a stdio read holds stdin's lock while it waits, and the stop's flush of all
// streams would then wait for the host's next line.
bool read_line(std::string& pending, std::string& line) {
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            line.assign(pending, 0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            pending.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A console left non-blocking by another program: wait, never spin.
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        if (pending.empty()) return false;
        line = std::move(pending);  // a last line without its line feed
        pending.clear();
        return true;
    }
}

}  // namespace

void start_console(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub,
                   std::function<void()> stop) {
    std::thread([executor = std::move(executor), hub = std::move(hub), stop = std::move(stop)] {
        std::string pending, line;
        while (read_line(pending, line)) {
            auto command = parse_console_command(line);
            if (command.name.empty()) continue;
            boost::asio::post(executor, [hub, command = std::move(command), stop]() mutable {
                hub->with([command = std::move(command), stop](Hub& h) {
                    auto reply = run_console_command(h, command, std::chrono::system_clock::now());
                    for (const auto& text : reply.lines) console_line(text);
                    if (reply.stop) stop();
                });
            });
        }
    }).detach();
}

}  // namespace tessaly
