// The example configuration installed with the documents must be one the
// server starts with, as written, and must mean what it shows.
#include <gtest/gtest.h>

#include <sstream>

#include "config/config.hpp"

#ifndef TESSALY_EXAMPLE_CONFIG
#error "TESSALY_EXAMPLE_CONFIG must name dist/server-config.example.json"
#endif

namespace tessaly {
namespace {

TEST(ExampleConfig, IsReadAsWrittenWithItsWhitelist) {
    ConfigEnv env;
    env.config_path = TESSALY_EXAMPLE_CONFIG;
    std::ostringstream out, err;
    const std::optional<ServerConfig> config = load_config(env, out, err);
    ASSERT_TRUE(config) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), "Config loaded: " TESSALY_EXAMPLE_CONFIG "\n");
    EXPECT_FALSE(config->open);
    EXPECT_EQ(config->port, 8080);
    EXPECT_EQ(config->whitelist.size(), 2u);
    EXPECT_TRUE(config->whitelist.contains("alice"));
    EXPECT_TRUE(config->whitelist.contains("bob"));
}

}  // namespace
}  // namespace tessaly
