// The operator's console: informational lines on standard output, warnings
// on standard error. Each line is written whole and flushed at once, so it
// reaches a pipe or a log file as soon as it is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessaly {

// A line that cannot be written (its reader has gone) is lost; nothing else
// comes of it.
void console_line(std::string_view line);
void console_warning(std::string_view line);  // the caller's text begins with "WARNING: "

// Puts the local date and time before every line from now on
// ("2026-12-21 14:03:07 Server stopped"); off by default.
void set_console_time_stamps(bool on);
// What goes before a line written past console_line (a fatal report): the
// stamp when they are on, else nothing.
std::string console_line_start();

// A copy of every line printed from the moment it is added, as printed (time
// stamp included), for the consoles attached through the control socket.
// It is called on the printing thread under the console's own lock, so it
// must return at once (queue the line, never wait) and never print.
enum class ConsoleStream { out, err };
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
