/*
 * Runs map_port and unmap_port against a small HTTP gateway on loopback and checks both what they
 * return and which SOAP requests reached it. map_port yields a variant, a PortMapping on success
 * or a text on failure, so each test asserts which alternative is held before reading it. The
 * gateway's log is read after the unmapping, so it covers the whole exchange in order.
 */
#include "server/upnp/port_mapping.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "stand_in_gateway.hpp"

namespace tessaly {
namespace {

TEST(PortMapping, MapsAndUnmapsThroughTheGateway) {
    test::StandInGateway gateway;
    auto result = map_port(8080, gateway.root_url());
    // The text after << is evaluated only when the assertion fails, so this get cannot throw on a
    // held PortMapping.
    ASSERT_TRUE(std::holds_alternative<PortMapping>(result)) << std::get<std::string>(result);
    const auto& mapping = std::get<PortMapping>(result);
    EXPECT_EQ(mapping.external_ip, "203.0.113.7");
    EXPECT_EQ(mapping.lan_ip, "127.0.0.1");

    std::string error;
    EXPECT_TRUE(unmap_port(mapping, error)) << error;

    auto calls = gateway.calls();
    // Fetching the description is not logged by the gateway, so three control calls are the whole
    // list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "AddPortMapping");
    for (const char* part :
         {"<NewExternalPort>8080</NewExternalPort>", "<NewInternalPort>8080</NewInternalPort>",
          "<NewProtocol>TCP</NewProtocol>", "<NewInternalClient>127.0.0.1</NewInternalClient>"})
        EXPECT_NE(calls[0].second.find(part), std::string::npos) << part;
    EXPECT_EQ(calls[1].first, "GetExternalIPAddress");
    EXPECT_EQ(calls[2].first, "DeletePortMapping");
    EXPECT_NE(calls[2].second.find("<NewExternalPort>8080</NewExternalPort>"), std::string::npos);
}

TEST(PortMapping, ARefusalIsReportedWithItsReason) {
    test::StandInGateway gateway;
    gateway.refuse_mappings_with(718);  // ConflictInMappingEntry
    auto result = map_port(9000, gateway.root_url());
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result).find("refused"), std::string::npos);
}

TEST(PortMapping, NoGatewayAtTheUrlIsAnError) {
    // Counts on nothing listening on loopback port 1, so that the description cannot be fetched.
    auto result = map_port(9000, "http://127.0.0.1:1/rootDesc.xml");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
}

}  // namespace
}  // namespace tessaly
