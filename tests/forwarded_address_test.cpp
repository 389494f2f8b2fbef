// The player's address: the peer's own, unless a trusted proxy names the
// player in a forwarding header; and the address ranges that say who is trusted.
#include "server/forwarded_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

namespace ip = boost::asio::ip;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fields are added with insert, which keeps repeated names as separate lines; set would replace
// the earlier one and spoil the case with several X-Forwarded-For lines. The 11 means HTTP/1.1.
HttpRequest handshake(const Headers& headers) {
    HttpRequest req{boost::beast::http::verb::get, "/", 11};
    for (const auto& [name, value] : headers) req.insert(name, value);
    return req;
}

TEST(PlayerAddress, ATrustedProxyNamesThePlayerAnyOtherPeerDoesNot) {
    // `peer` is the address at the other end of the connection, `trusted` the configured ranges,
    // and `address` the result expected from both and the headers.
    struct Case {
        const char* label;
        std::string peer;
        std::vector<std::string> trusted;
        Headers headers;
        std::string address;
    };
    const std::vector<std::string> lo{"127.0.0.0/8", "::1"};
    const Case cases[] = {
        {"no header", "127.0.0.1", lo, {}, "127.0.0.1"},
        {"CF-Connecting-IP from loopback",
         "127.0.0.1",
         lo,
         {{"CF-Connecting-IP", "203.0.113.7"}},
         "203.0.113.7"},
        {"anywhere in 127/8",
         "127.3.2.1",
         lo,
         {{"cf-connecting-ip", " 2001:db8::5 "}},
         "2001:db8::5"},
        {"the last X-Forwarded-For entry, trimmed",
         "127.0.0.1",
         lo,
         {{"X-Forwarded-For", "10.9.9.9, 198.51.100.2 , 203.0.113.9 "}},
         "203.0.113.9"},
        {"the last of several X-Forwarded-For lines",
         "127.0.0.1",
         lo,
         {{"X-Forwarded-For", "10.9.9.9"}, {"X-Forwarded-For", "198.51.100.3"}},
         "198.51.100.3"},
        // A proxy passes on a CF-Connecting-IP the client wrote; its own word is
        // the entry it appended to X-Forwarded-For.
        {"X-Forwarded-For before CF-Connecting-IP",
         "127.0.0.1",
         lo,
         {{"X-Forwarded-For", "198.51.100.4"}, {"CF-Connecting-IP", "203.0.113.4"}},
         "198.51.100.4"},
        {"CF-Connecting-IP only without X-Forwarded-For",
         "127.0.0.1",
         lo,
         {{"CF-Connecting-IP", "203.0.113.5"}, {"X-Forwarded-For", "not an address"}},
         "127.0.0.1"},
        {"a value that is no address is ignored",
         "127.0.0.1",
         lo,
         {{"CF-Connecting-IP", "example.org"}},
         "127.0.0.1"},
        {"an entry with a port is no address",
         "127.0.0.1",
         lo,
         {{"X-Forwarded-For", "198.51.100.6:4000"}},
         "127.0.0.1"},
        {"an empty last entry is no address",
         "127.0.0.1",
         lo,
         {{"X-Forwarded-For", "198.51.100.7,"}},
         "127.0.0.1"},
        {"from a LAN peer the header is forged",
         "192.168.1.20",
         lo,
         {{"CF-Connecting-IP", "203.0.113.8"}, {"X-Forwarded-For", "203.0.113.8"}},
         "192.168.1.20"},
        {"nobody trusted", "127.0.0.1", {}, {{"CF-Connecting-IP", "203.0.113.8"}}, "127.0.0.1"},
        {"a trusted LAN proxy",
         "192.168.1.20",
         {"192.168.1.0/24"},
         {{"X-Forwarded-For", "203.0.113.10"}},
         "203.0.113.10"},
        {"a single trusted address",
         "10.0.0.2",
         {"10.0.0.1"},
         {{"X-Forwarded-For", "203.0.113.11"}},
         "10.0.0.2"},
        {"an IPv6 peer is itself", "2001:db8::9", lo, {}, "2001:db8::9"},
        {"an IPv6 peer outside the trusted ranges is not believed",
         "2001:db8::9",
         lo,
         {{"CF-Connecting-IP", "203.0.113.12"}},
         "2001:db8::9"},
        {"a proxy on IPv6 loopback",
         "::1",
         lo,
         {{"X-Forwarded-For", "2001:db8::7"}},
         "2001:db8::7"},
        {"a mapped IPv4 peer is the IPv4 one", "::ffff:192.168.1.30", lo, {}, "192.168.1.30"},
        {"a mapped loopback peer is trusted as IPv4 loopback",
         "::ffff:127.0.0.1",
         lo,
         {{"CF-Connecting-IP", "203.0.113.13"}},
         "203.0.113.13"},
        {"a mapped address named by the proxy is the IPv4 one",
         "127.0.0.1",
         lo,
         {{"X-Forwarded-For", "::ffff:203.0.113.14"}},
         "203.0.113.14"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TrustedProxies trusted(c.trusted);
        EXPECT_EQ(player_address(ip::make_address(c.peer), handshake(c.headers), trusted),
                  c.address);
    }
}

// A range without a prefix matches one address. IPv4 and IPv6 are kept apart, except that mapped
// addresses count as IPv4.
TEST(AddressRange, AddressesAndNetworksInPrefixForm) {
    struct Case {
        std::string range;
        std::vector<std::string> inside, outside;
    };
    const Case cases[] = {
        {"127.0.0.0/8", {"127.0.0.1", "127.255.255.255", "::ffff:127.0.0.1"}, {"128.0.0.1", "::1"}},
        {"::1", {"::1"}, {"::2", "127.0.0.1"}},
        {"10.1.2.3", {"10.1.2.3"}, {"10.1.2.4"}},
        {"10.1.2.3/16", {"10.1.0.0", "10.1.255.1"}, {"10.2.0.0"}},
        {"fd00::/8", {"fd12::1"}, {"fe80::1", "10.0.0.1"}},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},
        {"::ffff:10.0.0.0/104", {"10.1.2.3", "::ffff:10.9.9.9"}, {"11.0.0.1", "::a01:203"}},
        {"::ffff:192.168.1.1", {"192.168.1.1"}, {"192.168.1.2"}},
        {"::/0", {"2001:db8::1", "::1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const auto range = parse_address_range(c.range);
        // The range is dereferenced below, so a failed parse has to end the test here.
        ASSERT_TRUE(range);
        for (const auto& a : c.inside) EXPECT_TRUE(in_range(*range, ip::make_address(a))) << a;
        for (const auto& a : c.outside) EXPECT_FALSE(in_range(*range, ip::make_address(a))) << a;
    }
    // A prefix may not exceed the address's own width, 32 or 128 bits, and may not be empty or
    // given twice. Spaces are refused here, although the forwarding headers above are trimmed.
    for (const char* bad : {"", "localhost", "127.0.0.1/33", "::1/129", "10.0.0.0/", "/8",
                            "10.0.0.0/8/8", "1.2.3", " 127.0.0.1", "127.0.0.1:80"}) {
        EXPECT_FALSE(parse_address_range(bad)) << '"' << bad << '"';
    }
}

}  // namespace
}  // namespace tessaly
