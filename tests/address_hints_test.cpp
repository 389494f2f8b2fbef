#include "server/address_hints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalLanIp, RouteToLoopbackGivesLoopback) {
    auto address = local_lan_ip(ip::make_address("127.0.0.1"));
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->to_string(), "127.0.0.1");
}

TEST(LocalLanIp, NoRouteGivesNothing) {
    // The probe socket is IPv4: an IPv6 target can never be routed from it.
    EXPECT_FALSE(local_lan_ip(ip::make_address("2001:db8::1")).has_value());
}

TEST(InternetHint, LinesForEachSwitch) {
    const std::string tunnel = "            cloudflared tunnel --url http://localhost:9000";
    EXPECT_EQ(internet_hint_lines(9000, false),
              (std::vector<std::string>{
                  "  Internet: use a tunnel (UPnP needs a build with -DTESSALY_UPNP=ON):", tunnel}));
    EXPECT_EQ(internet_hint_lines(9000, true),
              (std::vector<std::string>{
                  "  \"upnp\": true is set, but this build doesn't include UPnP support.",
                  "  Rebuild with `cmake -S . -B build/release -DTESSALY_UPNP=ON && cmake --build "
                  "build/release`, or use a tunnel:",
                  tunnel}));
    EXPECT_EQ(internet_hint_lines(65535, false).back(),
              "            cloudflared tunnel --url http://localhost:65535");
}

}  // namespace
}  // namespace tessaly
