// Asking the home router for a port forward over UPnP IGD, for hosts who
// switch "upnp" on in a build with UPnP support.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tessaly {

struct PortMapping {
    std::uint16_t port = 0;
    std::string external_ip;  // the router's Internet address
    std::string lan_ip;       // this machine's address as the router sees it
    std::string control_url;
    std::string service_type;
};

// How long discovery waits for a router's answer.
inline constexpr int upnp_discovery_ms = 2000;

// Maps TCP `port` on the router to the same port on this machine. The router
// is found by discovery on the local network, or taken from `root_url` (its
// root device description) when that is not empty. The error says why not.
std::variant<PortMapping, std::string> map_port(std::uint16_t port, const std::string& root_url);

// Removes the mapping again; the error says why not.
bool unmap_port(const PortMapping& mapping, std::string& error);

}  // namespace tessaly
