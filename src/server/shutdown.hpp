// Stopping the server: a saved world, then the end of the process.
#pragma once

#include "game/locked_hub.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tessaly {

// The exit status after a final save that failed.
inline constexpr int world_not_saved_status = 1;

// What every player is told when the server stops, in a "sys" and in the
// Close (code 1001, going away) that follows it.
inline constexpr std::string_view stopping_text = "Server stopping";
inline constexpr std::uint16_t stopping_close_code = 1001;
// The longest the players' connections are given to take their Close before
// the process ends all the same.
inline constexpr auto stop_courtesy = std::chrono::seconds(1);

// Under the hub's lock: saves the world when it has a path, through the
// saver after any save in flight, and waits for it ("World saved"). When the
// save fails, the world goes to an emergency file in the temporary folder
// instead (its path in a warning) and the status is 1, else 0. Then every
// player gets stopping_text and its Close, and once they have all gone, or
// after stop_courtesy, "Server stopped" is printed and the process ends with
// that status. The waiting runs on `executor` and holds no lock; nothing is
// saved after the final save. Only the first call does anything.
void stop_server(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub);

// Calls stop_server on the first SIGINT (Ctrl-C), SIGTERM (how a service
// manager stops a server) or SIGHUP (its terminal closed). When the signals
// cannot be watched, it silently does nothing.
void start_shutdown_watcher(boost::asio::any_io_executor executor,
                            const std::shared_ptr<LockedHub>& hub);

}  // namespace tessaly
