/*
 * Keeps the router's port forward from the moment it is granted until it is handed back. Mapping
 * talks to the router without the mutex and takes it just to store a success, while releasing
 * holds it from the check through the removal to the reset. When mapping fails nothing is stored,
 * so a later release returns at once.
 */
#include "server/upnp/upnp_hint.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "protocol/console.hpp"
#include "server/address_hints.hpp"
#include "server/upnp/port_mapping.hpp"

namespace tessaly {

namespace {

std::mutex mapping_mutex;
std::optional<PortMapping> active_mapping;

// The router's root description, for a host whose router does not answer
// discovery (and for tests with a stand-in router); empty means discover.
std::string root_url_override() {
    const char* url = std::getenv("TESSALY_UPNP_ROOT_URL");
    return url ? std::string(url) : std::string();
}

}  // namespace

void map_port_upnp(std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    auto result = map_port(port, root_url_override());
    if (auto* mapping = std::get_if<PortMapping>(&result)) {
        if (mapping->external_ip.empty()) {
            console_line("  Internet: UPnP forwarded port " + port_text + " on the router");
        } else {
            console_line("  Internet: UPnP forwarded port " + port_text +
                         " \u2013 friends join at ws://" + mapping->external_ip + ":" + port_text);
        }
        std::lock_guard lock(mapping_mutex);
        active_mapping = std::move(*mapping);
        return;
    }
    console_line("  Internet: UPnP failed (" + std::get<std::string>(result) + "), use a tunnel:");
    // The reason is already printed, so just the last hint line, the tunnel command, is used.
    auto lines = internet_hint_lines(port, false);
    console_line(lines.back());
}

void release_port_mapping() {
    std::lock_guard lock(mapping_mutex);
    if (!active_mapping) return;
    std::string error;
    if (!unmap_port(*active_mapping, error))
        console_warning("WARNING: The router's UPnP port forward could not be removed (" + error +
                        ")");
    // Cleared even after a failed removal, so a second call warns no more.
    active_mapping.reset();
}

}  // namespace tessaly
