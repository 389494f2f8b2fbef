// The host's console: commands read from standard input, whether a terminal
// or a pipe, on a thread of its own so that no worker ever waits for a line.
#pragma once

#include "game/locked_hub.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace tessaly {

// Starts reading. Each command runs under the hub's lock; `stop` is called
// for the stop command. At end of input (a closed or redirected console) the
// reader ends quietly and the server runs on without a console.
// The commands run on `executor`, the runtime's home loop.
void start_console(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub,
                   std::function<void()> stop);

}  // namespace tessaly
