// The banner's hints on where players can connect from.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

// A public resolver's address: only a route to it is looked up, nothing is sent.
inline const boost::asio::ip::address lan_probe_target =
    boost::asio::ip::make_address_v4("1.1.1.1");

// The local address of the route towards `probe` (a UDP socket bound to
// 0.0.0.0:0 and connected to probe:80), or nothing when there is no route.
std::optional<boost::asio::ip::address> local_lan_ip(
    const boost::asio::ip::address& probe = lan_probe_target);

// One address of a network interface, as the system lists them.
struct InterfaceAddress {
    boost::asio::ip::address_v6 address;
    unsigned flags = 0;  // the kernel's IFA_F_* bits
    std::string interface;
};

// The kernel's address flags that matter for the hint.
inline constexpr unsigned ifa_temporary = 0x01;   // a privacy address, replaced within a day
inline constexpr unsigned ifa_dad_failed = 0x08;  // another machine has it
inline constexpr unsigned ifa_deprecated = 0x20;  // on its way out
inline constexpr unsigned ifa_tentative = 0x40;   // not usable yet

// The lines of the /proc/net/if_inet6 format (address in 32 hex digits,
// index, prefix length, scope, flags, interface name); lines that do not
// parse are skipped.
std::vector<InterfaceAddress> parse_if_inet6(std::string_view text);

// The addresses friends elsewhere on the Internet can reach over IPv6: global
// unicast ones only, not loopback, link-local (fe80::/10), unique-local
// (fc00::/7), site-local, mapped IPv4 or multicast, and none that is
// deprecated, tentative or failed duplicate detection. Privacy addresses
// change within a day, so they are given only when there is no stable one.
// In the order listed, each once.
std::vector<boost::asio::ip::address_v6> global_ipv6_addresses(
    const std::vector<InterfaceAddress>& interfaces);

// This machine's, from /proc/net/if_inet6; none when it cannot be read.
std::vector<boost::asio::ip::address_v6> global_ipv6_addresses();

// "  Friends on IPv6:   ws://[ADDRESS]:PORT" for each address and the note on
// the router's firewall; nothing without addresses.
std::vector<std::string> ipv6_hint_lines(std::uint16_t port,
                                         const std::vector<boost::asio::ip::address_v6>& addresses);

// The Internet hint's lines for a build without UPnP support.
std::vector<std::string> internet_hint_lines(std::uint16_t port, bool upnp);

// Prints the Internet hint on standard output.
void start_upnp(std::uint16_t port, bool upnp);

#if TESSALY_UPNP
// Asks the router for the port mapping and prints the whole Internet hint
// itself. Lives in the UPnP build's own source file.
void map_port_upnp(std::uint16_t port);
#endif

}  // namespace tessaly
