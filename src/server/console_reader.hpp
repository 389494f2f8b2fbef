// The host's console: commands read from standard input, whether a terminal
// or a pipe, on a thread of its own so that no worker ever waits for a line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/console_runner.hpp"

namespace tessaly {

struct RunningServer;

// A longer console line is dropped whole, and never held in memory: nobody
// types one, and a stray file piped in must not grow the server.
inline constexpr std::size_t console_line_limit = 64 * 1024;

// While the server runs in the background of its terminal, the console
// looks again this often whether it may read.
inline constexpr int console_background_retry_ms = 500;

// What one wait for console input gives.
struct ConsoleEvent {
    enum class Kind {
        line,      // `text` is the line, without its line feed
        too_long,  // a line over console_line_limit bytes was dropped
        paused,    // the terminal's foreground is another job's: waiting to be brought back
        ended,     // no more input; `text` is empty at its end, else the system's error
    };
    Kind kind = Kind::ended;
    std::string text;
};

// Lines from a descriptor, at most console_line_limit bytes each; what is
// read of a longer line is let go as it arrives, up to its line feed. In the
// background of a terminal (SIGTTIN ignored, so reads fail with EIO) it
// waits without spinning until it is in the foreground again.
class ConsoleInput {
public:
    explicit ConsoleInput(int fd) : fd_(fd) {}
    ConsoleEvent next();

private:
    int fd_;
    std::string pending_;
    bool discarding_ = false;         // inside a line that was too long
    bool paused_ = false;             // the pause has been reported
    std::optional<std::string> end_;  // set once input has ended behind a last line
};

// False when there is no console at all: standard input closed, write-only
// or /dev/null, as under a service manager. The console then stays off
// without a word, since it never was.
bool has_console_input(int fd);

// Starts reading. Each command runs through run_console_line, as every
// console's does. When the input ends (Ctrl-D, a closed pipe) one line says
// so and the server runs on without a console.
void start_console(ConsoleTarget target);

}  // namespace tessaly
