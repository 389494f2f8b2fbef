/*
 * Checks how the server works out and words the addresses friends can use. Interface addresses go
 * through the same path as text from the system: the helper writes if_inet6 lines, parse_if_inet6
 * reads them, and global_ipv6_addresses filters and orders the result. The hint tests compare
 * whole console lines, so spacing and wording count.
 */
#include "server/address_hints.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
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

// Lines as /proc/net/if_inet6 has them: address, index, prefix, scope, flags, name.
std::string if_inet6(const std::vector<std::pair<std::string, unsigned>>& entries) {
    // Builds the text from readable addresses, so that the cases can be written in the usual short
    // form. 2001:db8::1 with flags 0x80 becomes 20010db8, 23 zeros and a 1, then 02 40 00 80 and
    // the name.
    std::string text;
    for (const auto& [address, flags] : entries) {
        std::string hex;
        for (unsigned char byte : ip::make_address_v6(address).to_bytes()) {
            static constexpr char digits[] = "0123456789abcdef";
            // High half first, then the low half: byte 0x2a gives "2a". The kernel's format has no
            // colons, so the 16 bytes make 32 digits in a row.
            hex += digits[byte >> 4];
            hex += digits[byte & 0xF];
        }
        char flag_text[8];
        std::snprintf(flag_text, sizeof flag_text, "%02x", flags);
        text += hex + " 02 40 00 " + flag_text + "     eth0\n";
    }
    return text;
}

TEST(GlobalIpv6, OnlyAddressesFriendsElsewhereCanReach) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, unsigned>> interfaces;
        std::vector<std::string> chosen;
    };
    // These are the kernel's IFA_F_ bits, which can be combined: temporary and deprecated together
    // are 0x21, and the deprecated bit alone is enough to drop such an address.
    const unsigned permanent = 0x80, temporary = 0x01, deprecated = 0x20, tentative = 0x40,
                   dad_failed = 0x08;
    // In the edge case fbff:ffff::1 lies just below fc00::/7, and fe00::1 between the end of that
    // block at fdff and the start of fe80::/10, so both are chosen. febf::1 is still link-local,
    // and fec0::1 just above it is left out too.
    const Case cases[] = {
        {"no addresses", {}, {}},
        {"loopback and link-local only", {{"::1", permanent}, {"fe80::1", permanent}}, {}},
        {"a global one beside the local ones",
         {{"::1", permanent}, {"fe80::1", permanent}, {"2001:db8:1::5", 0}},
         {"2001:db8:1::5"}},
        {"unique-local is not reachable from afar", {{"fd00::2", permanent}, {"fc12::3", 0}}, {}},
        {"the edges of fc00::/7 and fe80::/10",
         {{"fbff:ffff::1", 0}, {"fe00::1", 0}, {"febf::1", 0}, {"fec0::1", 0}},
         {"fbff:ffff::1", "fe00::1"}},
        {"deprecated, tentative and duplicate ones are left out",
         {{"2001:db8::20", deprecated},
          {"2001:db8::40", tentative},
          {"2001:db8::8", dad_failed},
          {"2001:db8::1", permanent}},
         {"2001:db8::1"}},
        {"a stable address before privacy ones",
         {{"2a01:4f8::ab", temporary}, {"2a01:4f8::1", 0}, {"2a01:4f8::cd", temporary}},
         {"2a01:4f8::1"}},
        {"privacy addresses when there is nothing else",
         {{"2a01:4f8::ab", temporary}, {"2a01:4f8::cd", temporary | deprecated}},
         {"2a01:4f8::ab"}},
        {"several, in the system's order, each once",
         {{"2001:db8::b", 0}, {"2001:db8::a", permanent}, {"2001:db8::b", 0}},
         {"2001:db8::b", "2001:db8::a"}},
        {"mapped IPv4, multicast and unspecified are no hosts",
         {{"::ffff:192.0.2.1", 0}, {"ff02::1", 0}, {"::", 0}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> chosen;
        // The order of the result matters as well, since the vectors are compared element by
        // element.
        for (const auto& a : global_ipv6_addresses(parse_if_inet6(if_inet6(c.interfaces))))
            chosen.push_back(a.to_string());
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST(GlobalIpv6, LinesThatDoNotParseAreSkipped) {
    const std::string good = "20010db8000000000000000000000001 02 40 00 80     eth0";
    const auto parsed = parse_if_inet6(
        "20010db800000000000000000000001 02 40 00 80 eth0\n"   // 31 digits
        "20010db8000000000000000000000g01 02 40 00 80 eth0\n"  // not hex
        "20010db8000000000000000000000002 02 40 00 zz eth0\n"  // flags not hex
        "20010db8000000000000000000000003 02 40 00\n" +        // fields missing
        good +
        "\n");
    // Four bad lines come before the good one, so a parser that stopped at the first of them would
    // return nothing here.
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].address.to_string(), "2001:db8::1");
    EXPECT_EQ(parsed[0].flags, 0x80u);
    EXPECT_EQ(parsed[0].interface, "eth0");
}

TEST(Ipv6Hint, OneLinePerAddressAndTheFirewallNote) {
    // With no address there is no firewall note either, as it would refer to nothing.
    EXPECT_TRUE(ipv6_hint_lines(8080, {}).empty());
    EXPECT_EQ(
        ipv6_hint_lines(9000,
                        {ip::make_address_v6("2001:db8::5"), ip::make_address_v6("2a01:4f8::1")}),
        (std::vector<std::string>{
            "  Friends on IPv6:   ws://[2001:db8::5]:9000",
            "  Friends on IPv6:   ws://[2a01:4f8::1]:9000",
            "  IPv6 needs no tunnel, but the router's firewall must allow TCP port 9000 in"}));
}

TEST(InternetHint, LinesForEachSwitch) {
    const std::string tunnel = "            cloudflared tunnel --url http://localhost:9000";
    EXPECT_EQ(
        internet_hint_lines(9000, false),
        (std::vector<std::string>{
            "  Internet: use a tunnel (UPnP needs a build with -DTESSALY_UPNP=ON):", tunnel}));
    EXPECT_EQ(internet_hint_lines(9000, true),
              (std::vector<std::string>{
                  "  \"upnp\": true is set, but this build doesn't include UPnP support.",
                  "  Rebuild with `cmake -S . -B build/release -DTESSALY_UPNP=ON && cmake --build "
                  "build/release`, or use a tunnel:",
                  tunnel}));
    // The highest port has five digits and must be printed in full.
    EXPECT_EQ(internet_hint_lines(65535, false).back(),
              "            cloudflared tunnel --url http://localhost:65535");
}

}  // namespace
}  // namespace tessaly
