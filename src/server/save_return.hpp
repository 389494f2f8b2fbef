// The runtime's side of the saves: their thread for the disk, and the way
// back from it to the hub's lock on the home loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "game/locked_hub.hpp"

namespace tessaly {

// Links the hub to a new saver, before the hub is shared. A save's end is
// posted to `executor` (the home loop) and handed to the hub under the lock there.
void start_saves(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub);

}  // namespace tessaly
