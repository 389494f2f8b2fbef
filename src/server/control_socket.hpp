// The console from anywhere on the machine: a local stream socket on which
// the server's own user and root run console commands (`tessaly-server ctl`,
// `tessaly-server console`) exactly as the console on standard input does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "server/console_runner.hpp"

namespace tessaly {

// Connections served at once; one more is told so and closed.
inline constexpr std::size_t max_control_connections = 16;
// What of the console's lines one connection may have waiting to be sent; a
// client that reads slower than they come is dropped, so the console never
// waits for it.
inline constexpr std::size_t control_output_limit = 1024 * 1024;
// How much of a reply waits in the connection's write buffer; the rest of it
// stays with the reply until the client has read this, however long it is.
inline constexpr std::size_t control_reply_window = 64 * 1024;

// Serves the control socket at `path` on the home loop. Created mode 0600 and
// answering only peers whose user is the server's or root. A socket file
// nobody answers on is replaced; when another server answers on it, or the
// socket cannot be made, one warning says so and the server runs without it.
void start_control_socket(ConsoleTarget target, const std::filesystem::path& path);

// Removes the socket file when it is still the one this server made; for the
// clean stop.
void remove_control_socket();

}  // namespace tessaly
