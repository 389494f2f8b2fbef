// The server process from start to serving.
#pragma once

namespace tessaly {

// Builds the runtime, settles the configuration and the world, prints the
// banner, shares the hub, starts the background tasks, binds the port and
// serves until the process is stopped (stop_server ends it with status 0).
// A failure to build the runtime, to bind the port or of the serving loop
// is reported on standard error and ends the process with status 101; a
// configuration file or bans file that cannot be used returns
// config_failure_status (78)
// before anything listens or is written.
int run_server();

}  // namespace tessaly
