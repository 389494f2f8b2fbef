// Stopping the server: a saved world, then the end of the process.
#pragma once

#include "game/locked_hub.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace tessaly {

// The exit status after a final save that failed.
inline constexpr int world_not_saved_status = 1;

// Under the hub's lock: saves the world when it has a path, through the
// saver after any save in flight, and waits for it ("World saved"); prints
// "Server stopped" and ends the process at once with status 0. When the save
// fails, the world goes to an emergency file in the temporary folder instead
// (its path in a warning) and the status is 1.
void stop_server(const std::shared_ptr<LockedHub>& hub);

// Calls stop_server on the first SIGINT (Ctrl-C), SIGQUIT (Ctrl-\), SIGTERM
// (how a service manager stops a server) or SIGHUP (its terminal closed).
// SIGUSR1 saves the world as the console's save does, SIGUSR2 is logged and
// ignored; neither ends the process. When the signals cannot be watched, it
// silently does nothing.
void start_shutdown_watcher(boost::asio::any_io_executor executor,
                            const std::shared_ptr<LockedHub>& hub);

}  // namespace tessaly
