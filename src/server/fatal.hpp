// The server's fatal failures: "WHAT: ERROR" on standard error, then the end
// of the process with status 101 at once; nothing is saved.
#pragma once

#include <string_view>

namespace tessaly {

inline constexpr int fatal_status = 101;

[[noreturn]] void fatal(std::string_view what, std::string_view error);

}  // namespace tessaly
