// Saves for tests that hold a hub on one thread. The disk work runs on a
// real saver's thread, as in the server; what an ended save hands back to
// the hub waits until settle(), which stands for the hub's next turn under
// its lock.
#pragma once

#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "disk/world_saver.hpp"
#include "game/hub.hpp"

namespace tessaly::testkit {

class SaveRig {
public:
    // Declare the rig before the hubs it serves: it must outlive their saves.
    void attach(Hub& hub) { hub.link_saves(SaveLink{saver_, back_}); }

    // Holds the saver's thread until the returned promise is kept, so that
    // saves asked meanwhile wait, not yet begun.
    std::promise<void> hold() {
        std::promise<void> release;
        saver_->run([held = release.get_future().share()] { held.wait(); });
        return release;
    }

    // Waits until the saver has done everything asked so far, then hands its
    // results to the hub.
    void settle(Hub& hub) {
        std::promise<void> idle;
        saver_->run([&idle] { idle.set_value(); });
        idle.get_future().wait();
        std::deque<SaveEnd> ends;
        {
            std::lock_guard lock(back_->mutex);
            ends.swap(back_->ends);
        }
        for (const SaveEnd& end : ends) hub.on_save_ended(end);
    }

    WorldSaver& saver() { return *saver_; }

private:
    struct Back final : SaveReturn {
        void bring_back(SaveEnd end) override {
            std::lock_guard lock(mutex);
            ends.push_back(std::move(end));
        }
        std::mutex mutex;
        std::deque<SaveEnd> ends;
    };
    std::shared_ptr<Back> back_ = std::make_shared<Back>();
    std::shared_ptr<WorldSaver> saver_ = std::make_shared<WorldSaver>();
};

}  // namespace tessaly::testkit
