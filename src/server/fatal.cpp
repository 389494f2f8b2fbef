#include "server/fatal.hpp"

#include <cstdlib>
#include <string>

#include "protocol/console.hpp"

namespace tessaly {

void fatal(std::string_view what, std::string_view error, int status) {
    std::string line(what);
    line.append(": ").append(error);
    console_error(line);
    // Every line before it too: the banner of a failed bind, say.
    flush_console();
    std::_Exit(status);
}

}  // namespace tessaly
