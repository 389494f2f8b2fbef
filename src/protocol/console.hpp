// The operator's console: informational lines on standard output, warnings
// on standard error. Each line is written whole and flushed at once, so it
// reaches a pipe or a log file as soon as it is printed.
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// A line that cannot be written (its reader has gone) is lost; nothing else
// comes of it.
void console_line(std::string_view line);
void console_warning(std::string_view line);  // the caller's text begins with "WARNING: "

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
