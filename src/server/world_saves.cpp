#include "server/world_saves.hpp"

#include "disk/world_saver.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace tessaly {

void start_world_saver(boost::asio::any_io_executor executor,
                       const std::shared_ptr<LockedHub>& hub) {
    // Weak: the hub holds the link, and the link must not hold the hub.
    std::weak_ptr<LockedHub> weak = hub;
    hub->unlocked().link_saves(SaveLink{
        std::make_shared<WorldSaver>(),
        [executor = std::move(executor), weak](std::function<void(Hub&)> change) {
            boost::asio::post(executor, [weak, change = std::move(change)] {
                if (auto locked = weak.lock()) locked->with(change);
            });
        }});
}

}  // namespace tessaly
