#include "server/address_hints.hpp"

#include "protocol/console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tessaly {

namespace net = boost::asio;
using net::ip::udp;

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
    lines.push_back("            cloudflared tunnel --url http://localhost:" + std::to_string(port));
    return lines;
}

void start_upnp(std::uint16_t port, bool upnp) {
#if TESSALY_UPNP
    if (upnp) return map_port_upnp(port);
#endif
    for (const auto& line : internet_hint_lines(port, upnp)) console_line(line);
}

}  // namespace tessaly
