// Reading and creating the configuration file itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaly {

struct ConfigFileMissing {};
struct ConfigFileUnreadable {
    std::string reason;  // the system's error text, or what is wrong with the content
    std::string remedy;  // what the operator can do about it
};

// The whole file as UTF-8 text. Only a path that names nothing is missing; a
// link to nothing, a directory, a device, a file without read permission or text that is not
// UTF-8 (its first fault placed by line and column) is unreadable. Never
// waits on a pipe.
std::variant<std::string, ConfigFileMissing, ConfigFileUnreadable> read_config_file(
    const std::string& path);

// The text of the symbolic link at `path`, when it is one; a start-up file
// whose open found nothing is then a link to nothing, not a missing file.
std::optional<std::string> link_text(const std::string& path);

// Creates the file with the text, readable and writable by its owner only.
// Never replaces or follows anything already at the path; on failure nothing
// is left behind and the system's error text is returned.
std::optional<std::string> create_config_file(const std::string& path, std::string_view text);

// Replaces the file (links followed: the link stays, its target changes) by
// the text, durably: a temporary file beside it, flushed, renamed over it,
// the directory flushed. The file keeps its mode. The system's error text on failure.
std::optional<std::string> replace_config_file(const std::string& path, std::string_view text);

// The end of the report of a start-up file that exists but cannot be used:
// the server does not start, and `remedy` tells the operator what to do.
std::string not_started(std::string_view remedy);

}  // namespace tessaly
