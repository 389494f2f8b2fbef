// Stopping the server: a saved world, then the end of the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "game/locked_hub.hpp"

namespace tessaly {

// Under the hub's lock: the final save (Hub::save, SaveCause::stop), then
// "Server stopped" and the end of the process at once: status 0, or
// world_not_saved_status when the world went to an emergency file instead.
void stop_server(const std::shared_ptr<LockedHub>& hub);

// Calls stop_server on the first SIGINT (Ctrl-C), SIGQUIT (Ctrl-\), SIGTERM
// (how a service manager stops a server) or SIGHUP (its terminal closed).
// SIGUSR1 saves the world as the console's save does, SIGUSR2 is logged and
// ignored; neither ends the process. When the signals cannot be watched, it
// silently does nothing.
void start_shutdown_watcher(boost::asio::any_io_executor executor,
                            const std::shared_ptr<LockedHub>& hub);

}  // namespace tessaly
