/*
 * Copies three environment variables into strings of its own, so later changes to the environment
 * do not reach the record.
 */
#include <cstdlib>

#include "config/config.hpp"

namespace tessaly {

namespace {

// Set but empty gives an empty string, not nothing.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

ConfigEnv ConfigEnv::from_process() {
    ConfigEnv env;
    env.config_path = variable("CONFIG_PATH");
    env.port = variable("PORT");
    env.control = variable("TESSALY_CONTROL");
    return env;
}

}  // namespace tessaly
