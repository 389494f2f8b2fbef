/*
 * Writes one line to standard error and ends the process.
 */
#include "server/fatal.hpp"

#include "protocol/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessaly {

void fatal(std::string_view what, std::string_view error, int status) {
    std::string line = console_line_start();
    line.append(what).append(": ").append(error).push_back('\n');
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // _Exit runs no destructors and need not flush stdio, hence the flushes above.
    std::_Exit(status);
}

}  // namespace tessaly
