// The program's arguments: none starts the server; --help and --version
// answer on standard output and end the program, as do ctl and console once
// they are done with the running server.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tessaly {

// Arguments that are not understood (the usage error of sysexits).
inline constexpr int usage_status = 64;

// What --help prints.
std::string usage_text();

// The exit status when the arguments ask for something other than a server
// (--help, --version, ctl, console, or anything not understood, named in one
// line on `err`); nothing when there are no arguments. Starts nothing and
// writes no file.
std::optional<int> answer_arguments(std::span<const std::string_view> args, std::ostream& out,
                                    std::ostream& err);

}  // namespace tessaly
