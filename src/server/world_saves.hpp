// The hub's saves at run time: their own thread for the disk, and the home
// loop for the way back under the hub's lock.
#pragma once

#include "game/locked_hub.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace tessaly {

// Links the hub to a new saver, before the hub is shared. What an ended save
// changes in the hub is posted to `executor` and done under the lock there.
void start_world_saver(boost::asio::any_io_executor executor,
                       const std::shared_ptr<LockedHub>& hub);

}  // namespace tessaly
