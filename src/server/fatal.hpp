// The server's fatal failures: "WHAT: ERROR" on standard error, then the end
// of the process at once, with status 101 unless another one says why;
// nothing is saved.
#pragma once

#include <string_view>

namespace tessaly {

inline constexpr int fatal_status = 101;

[[noreturn]] void fatal(std::string_view what, std::string_view error, int status = fatal_status);

}  // namespace tessaly
