/*
 * Builds the file from fixed text around the decimal seed, so only the digits after "seed" differ
 * between two results.
 */
#include "config/config.hpp"

namespace tessaly {

std::string default_config_text(std::uint32_t seed) {
    return "{\n"
           "  \"port\": 8080,\n"
           "  \"seed\": " +
           std::to_string(seed) +
           ",\n"
           "  \"open\": true,\n"
           "  \"upnp\": false,\n"
           "  \"world\": \"world.json\",\n"
           "  \"whitelist\": {}\n"
           "}\n";
}

}  // namespace tessaly
