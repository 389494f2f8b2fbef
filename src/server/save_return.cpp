#include "server/save_return.hpp"

#include <boost/asio/post.hpp>
#include <utility>

#include "disk/world_saver.hpp"

namespace tessaly {

namespace {

class HomeLoopReturn final : public SaveReturn {
public:
    HomeLoopReturn(boost::asio::any_io_executor executor, std::weak_ptr<LockedHub> hub)
        : executor_(std::move(executor)), hub_(std::move(hub)) {}

    void bring_back(SaveEnd end) override {
        boost::asio::post(executor_, [hub = hub_, end = std::move(end)] {
            // Queued when the hub is held, so it keeps its own copy.
            if (auto locked = hub.lock()) locked->with([end](Hub& h) { h.on_save_ended(end); });
        });
    }

private:
    boost::asio::any_io_executor executor_;
    // Weak: the hub holds the link, and the link must not hold the hub.
    std::weak_ptr<LockedHub> hub_;
};

}  // namespace

void start_saves(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub) {
    hub->unlocked().link_saves(
        SaveLink{std::make_shared<WorldSaver>(),
                 std::make_shared<HomeLoopReturn>(std::move(executor), hub)});
}

}  // namespace tessaly
