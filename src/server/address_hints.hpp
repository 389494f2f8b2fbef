// The banner's hints on where players can connect from.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

// A public resolver's address: only a route to it is looked up, nothing is sent.
inline const boost::asio::ip::address lan_probe_target = boost::asio::ip::make_address_v4("1.1.1.1");

// The local address of the route towards `probe` (a UDP socket bound to
// 0.0.0.0:0 and connected to probe:80), or nothing when there is no route.
std::optional<boost::asio::ip::address> local_lan_ip(
    const boost::asio::ip::address& probe = lan_probe_target);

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
