/*
 * Asks the local router over UPnP to forward a TCP port to this machine, and takes that forwarding
 * back. `map_port` finds the gateway, at a given URL or by a search of the network, adds the
 * mapping and returns what `unmap_port` later needs, or a text saying why it failed. The calls
 * block while they wait for the network.
 */
#include "server/upnp/port_mapping.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <memory>

namespace tessaly {

namespace {

constexpr const char* mapping_description = "Tessaly server";

// The library has no text for some codes and returns null, from which a std::string must not be
// built.
std::string command_error(int code) {
    const char* text = strupnperror(code);
    return text ? std::string(text) : "UPnP error " + std::to_string(code);
}

// The router's URLs, freed with the library's own function.
struct Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    bool found = false;
    // The URLs are freed only once a lookup has filled them; the destructor covers each early
    // return of `map_port`.
    ~Gateway() {
        if (found) FreeUPNPUrls(&urls);
    }
};

}  // namespace

std::variant<PortMapping, std::string> map_port(std::uint16_t port, const std::string& root_url) {
    Gateway gateway;
    char lan_address[64] = {0};
    if (!root_url.empty()) {
        gateway.found = UPNP_GetIGDFromUrl(root_url.c_str(), &gateway.urls, &gateway.data,
                                           lan_address, sizeof lan_address) == 1;
        if (!gateway.found) return std::string("no UPnP gateway answered at ") + root_url;
    } else {
        int error = 0;
        std::unique_ptr<UPNPDev, decltype(&freeUPNPDevlist)> devices(
            upnpDiscover(upnp_discovery_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error),
            &freeUPNPDevlist);
        if (!devices) return std::string("no UPnP router found on the local network");
        int status = UPNP_GetValidIGD(devices.get(), &gateway.urls, &gateway.data, lan_address,
                                      sizeof lan_address);
        // Set before the status is judged: 2 and 3 are refused below, yet their URLs were filled
        // in and have to be freed.
        gateway.found = status != 0;
        if (status != 1) {
            return std::string(status == 2   ? "the UPnP router reports no Internet connection"
                               : status == 3 ? "the UPnP device found is not a router"
                                             : "no UPnP router found on the local network");
        }
    }

    PortMapping mapping;
    mapping.port = port;
    mapping.lan_ip = lan_address;
    // Kept as strings of the mapping's own, because the gateway's URLs are freed when this
    // function returns.
    mapping.control_url = gateway.urls.controlURL;
    mapping.service_type = gateway.data.first.servicetype;

    const std::string port_text = std::to_string(port);
    // The same port number is used outside and inside. The lease of "0" asks for no expiry, so the
    // mapping can outlast the process unless `unmap_port` removes it.
    int result = UPNP_AddPortMapping(mapping.control_url.c_str(), mapping.service_type.c_str(),
                                     port_text.c_str(), port_text.c_str(), lan_address,
                                     mapping_description, "TCP", nullptr, "0");
    if (result != UPNPCOMMAND_SUCCESS)
        return "the router refused the mapping: " + command_error(result);

    char external[40] = {0};
    result = UPNP_GetExternalIPAddress(mapping.control_url.c_str(), mapping.service_type.c_str(),
                                       external);
    // Failing to learn the external address is no error: the mapping already stands, and is
    // returned without one.
    if (result == UPNPCOMMAND_SUCCESS) mapping.external_ip = external;
    return mapping;
}

// Works from the stored mapping alone, with no new search. `error` is written only on failure.
bool unmap_port(const PortMapping& mapping, std::string& error) {
    const std::string port_text = std::to_string(mapping.port);
    int result = UPNP_DeletePortMapping(mapping.control_url.c_str(), mapping.service_type.c_str(),
                                        port_text.c_str(), "TCP", nullptr);
    if (result == UPNPCOMMAND_SUCCESS) return true;
    error = command_error(result);
    return false;
}

}  // namespace tessaly
