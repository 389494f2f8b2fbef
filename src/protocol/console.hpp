// The operator's console: informational lines on standard output, warnings
// on standard error. Each line is written whole and flushed at once, so it
// reaches a pipe or a log file as soon as it is printed.
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

void console_line(std::string_view line);
void console_warning(std::string_view line);  // the caller's text begins with "WARNING: "

// Text from players (names) made safe for a terminal: control characters,
// format characters (bidirectional overrides and isolates, zero-width ones)
// and the line and paragraph separators are shown as escapes (\e, \n, \u009b,
// \u202e, \U000e0001, ...), so nobody can send escape sequences to the
// operator's terminal or reorder its line. A backslash is doubled. Valid UTF-8
// in, valid UTF-8 out; bytes that are not UTF-8 are passed on unchanged.
std::string console_safe(std::string_view text);

}  // namespace tessaly
