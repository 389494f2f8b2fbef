/*
 * Works out which addresses other players could connect to and words them as lines for the
 * operator. The LAN address comes from the routing table by way of a connected UDP socket. The
 * IPv6 addresses come from the kernel's interface list, which is parsed, filtered by reach and
 * then formatted; these steps take plain text and lists, so the machine's own state enters only
 * through the overload that reads the file. start_upnp either hands over to the port mapping or
 * prints the tunnel hint.
 */
#include "server/address_hints.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <fstream>
#include <sstream>

#include "protocol/console.hpp"

namespace tessaly {

namespace net = boost::asio;
using net::ip::udp;

// Each step runs only while ec is clear, so the first failure skips the rest and gives nothing.
// The socket is opened for IPv4, so the probe has to be an IPv4 address.
std::optional<net::ip::address> local_lan_ip(const net::ip::address& probe) {
    net::io_context ioc;
    udp::socket socket(ioc);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(net::ip::address_v4::any(), 0), ec);
    // Connecting a UDP socket sends nothing; it only fixes the route and so the local address.
    if (!ec) socket.connect(udp::endpoint(probe, 80), ec);
    udp::endpoint local;
    if (!ec) local = socket.local_endpoint(ec);
    socket.close();
    if (ec) return std::nullopt;
    return local.address();
}

std::vector<InterfaceAddress> parse_if_inet6(std::string_view text) {
    std::vector<InterfaceAddress> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string hex, index, prefix, scope, flags, name;
        // The loop below reads two digits at each of 16 offsets without looking at the length
        // again, so exactly 32 characters are required here.
        if (!(fields >> hex >> index >> prefix >> scope >> flags >> name) || hex.size() != 32)
            continue;
        net::ip::address_v6::bytes_type bytes{};
        bool ok = true;
        for (std::size_t i = 0; i < bytes.size() && ok; ++i) {
            const auto [end, ec] =
                std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, bytes[i], 16);
            // Both digits must be used up: "1g" parses as 1 without an error, and only the end
            // pointer shows that the second character was no digit.
            ok = ec == std::errc{} && end == hex.data() + 2 * i + 2;
        }
        unsigned flag_bits = 0;
        const auto [end, ec] =
            std::from_chars(flags.data(), flags.data() + flags.size(), flag_bits, 16);
        if (!ok || ec != std::errc{} || end != flags.data() + flags.size()) continue;
        found.push_back({net::ip::address_v6(bytes), flag_bits, name});
    }
    return found;
}

namespace {

bool in_network(const net::ip::address_v6& address, std::string_view network) {
    const auto range = net::ip::make_network_v6(network);
    // The address is cut to the range's prefix length and compared with the range. With a prefix
    // of 7, a first byte of 0xFD keeps its top seven bits, becomes 0xFC and so matches.
    return net::ip::network_v6(address, range.prefix_length()).canonical() == range;
}

bool reachable_from_afar(const InterfaceAddress& entry) {
    const auto& a = entry.address;
    // ifa_temporary is not tested here: temporary addresses pass, and global_ipv6_addresses sorts
    // them into a list of their own.
    if (entry.flags & (ifa_deprecated | ifa_tentative | ifa_dad_failed)) return false;
    return !a.is_unspecified() && !a.is_loopback() && !a.is_link_local() && !a.is_site_local() &&
           !a.is_multicast() && !a.is_v4_mapped() && !in_network(a, "fc00::/7");
}

}  // namespace

std::vector<net::ip::address_v6> global_ipv6_addresses(
    const std::vector<InterfaceAddress>& interfaces) {
    std::vector<net::ip::address_v6> stable, temporary;
    for (const auto& entry : interfaces) {
        if (!reachable_from_afar(entry)) continue;
        auto& list = entry.flags & ifa_temporary ? temporary : stable;
        // An address that shows up on two interfaces keeps its first place in the list.
        if (std::find(list.begin(), list.end(), entry.address) == list.end())
            list.push_back(entry.address);
    }
    return stable.empty() ? temporary : stable;
}

std::vector<net::ip::address_v6> global_ipv6_addresses() {
    std::ifstream file("/proc/net/if_inet6");
    std::ostringstream text;
    // When the file could not be opened this adds nothing, and the empty text parses to no
    // addresses.
    text << file.rdbuf();
    return global_ipv6_addresses(parse_if_inet6(text.str()));
}

std::vector<std::string> ipv6_hint_lines(std::uint16_t port,
                                         const std::vector<net::ip::address_v6>& addresses) {
    const std::string p = std::to_string(port);
    std::vector<std::string> lines;
    for (const auto& address : addresses)
        lines.push_back("  Friends on IPv6:   ws://[" + address.to_string() + "]:" + p);
    if (!lines.empty())
        lines.push_back("  IPv6 needs no tunnel, but the router's firewall must allow TCP port " +
                        p + " in");
    return lines;
}

std::vector<std::string> internet_hint_lines(std::uint16_t port, bool upnp) {
    std::vector<std::string> lines;
    if (upnp) {
        lines.emplace_back("  \"upnp\": true is set, but this build doesn't include UPnP support.");
        lines.emplace_back(
            "  Rebuild with `cmake -S . -B build/release -DTESSALY_UPNP=ON && cmake --build "
            "build/release`, or use a tunnel:");
    } else {
        lines.emplace_back("  Internet: use a tunnel (UPnP needs a build with -DTESSALY_UPNP=ON):");
    }
    lines.push_back("            cloudflared tunnel --url http://localhost:" +
                    std::to_string(port));
    return lines;
}

void start_upnp(std::uint16_t port, bool upnp) {
#if TESSALY_UPNP
    // map_port_upnp prints the whole hint itself, so returning here keeps the lines below from
    // adding a second one.
    if (upnp) return map_port_upnp(port);
#endif
    for (const auto& line : internet_hint_lines(port, upnp)) console_line(line);
}

}  // namespace tessaly
