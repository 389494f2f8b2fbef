// The disk work of the world's saves and copies, on a thread of its own, so
// that nothing holding the hub waits for the disk. One piece of work at a
// time, in the order asked; a save of the world that has not begun yet gives
// way to a newer one, which then answers for both: newest wins.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "disk/world_writer.hpp"

namespace tessaly {

class WorldSaver {
public:
    // Told on the saver's thread, once the save has ended, whether the world
    // reached its file.
    using Done = std::function<void(bool saved)>;

    WorldSaver();
    // Does what was asked before, then ends the thread.
    ~WorldSaver();
    WorldSaver(const WorldSaver&) = delete;
    WorldSaver& operator=(const WorldSaver&) = delete;

    // Saves `world` to `path` (save_world_file). A failed save prints
    // "WARNING: World could not be saved (...)" once, however many asked for it.
    void save(WorldSnapshot world, std::filesystem::path path, Done done);

    // Other disk work, such as a copy of the world, after what was asked before.
    void run(std::function<void()> work);

    // The final save: asked like any other, after the save in flight; waits
    // for its end and tells whether the world reached its file.
    bool save_and_wait(WorldSnapshot world, std::filesystem::path path);

    // Waits until everything asked so far is done (before the process ends).
    void wait_for_asked();

private:
    struct Save {
        WorldSnapshot world;
        std::filesystem::path path;
        std::vector<Done> done;
    };
    using Work = std::variant<Save, std::function<void()>>;

    void serve();

    std::mutex mutex_;
    std::condition_variable asked_;
    std::deque<Work> queue_;
    Save* waiting_save_ = nullptr;  // the save in the queue, not yet begun
    bool ending_ = false;
    std::thread thread_;  // last: started once the rest is built
};

}  // namespace tessaly
