// The operator's console: informational lines on standard output, warnings
// on standard error. Each line is written whole, with nothing held back, so it
// reaches a pipe or a log file as soon as the stream takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/console_queue.hpp"

namespace tessaly {

// A line that cannot be written (its reader has gone) is lost; nothing else
// comes of it. Once the writer has started these never wait for the stream.
void console_line(std::string_view line);
void console_warning(std::string_view line);  // the caller's text begins with "WARNING: "
// A line on standard error that is no warning: a fatal report.
void console_error(std::string_view line);

// From now on lines go through a ConsoleQueue of the default bound that a
// thread of its own writes, so that printing never waits for a blocked
// terminal or pipe; before, each line is written as it is printed (the tests
// and the clients of the command line). The process's normal exit waits for
// the queue as flush_console does. Called once, at start-up.
void start_console_writer();
// Waits, at most `limit`, until every line printed so far has been written:
// before the process ends by any path that skips the normal exit.
inline constexpr std::chrono::milliseconds console_flush_wait{5000};
bool flush_console(std::chrono::milliseconds limit = console_flush_wait);

// Puts the local date and time before every line from now on
// ("2026-12-21 14:03:07 Server stopped"); off by default.
void set_console_time_stamps(bool on);
// What goes before a line written past console_line (a fatal report): the
// stamp when they are on, else nothing.
std::string console_line_start();

// A copy of every line printed from the moment it is added, as printed (time
// stamp included), for the consoles attached through the control socket;
// lines the blocked output drops still reach it. It is called on the
// printing thread under the console's own lock, so it must return at once
// (queue the line, never wait) and never print.
using ConsoleListener = std::function<void(ConsoleStream, std::string_view line)>;
std::uint64_t add_console_listener(ConsoleListener listener);
// Once this returns the listener is not called again. Not from a listener.
void remove_console_listener(std::uint64_t id);

// Neither the console's streams nor its terminal may end or stop the process:
// SIGPIPE (the reader of standard output or error went away) and SIGTTIN and
// SIGTTOU (run in the background of a terminal) are ignored, so that writes
// fail with EPIPE and reads with EIO instead. Called once, first at start-up.
void keep_console_from_ending_the_process();

// Text from players (names) made safe for a terminal: control characters,
// format characters (bidirectional overrides and isolates, zero-width ones)
// and the line and paragraph separators are shown as escapes (\e, \n, \u009b,
// \u202e, \U000e0001, ...), so nobody can send escape sequences to the
// operator's terminal or reorder its line. A backslash is doubled. Valid UTF-8
// in, valid UTF-8 out; bytes that are not UTF-8 are passed on unchanged.
std::string console_safe(std::string_view text);

}  // namespace tessaly
