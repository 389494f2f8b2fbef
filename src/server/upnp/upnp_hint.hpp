// The UPnP build's Internet hint: the port forward asked of the router at
// start-up, and given back when the server stops.
#pragma once

#include <cstdint>

namespace tessaly {

// Removes the forward made at start-up, if any; a failure is only a warning.
void release_port_mapping();

}  // namespace tessaly
