/*
 * Queues disk work from any number of callers under one mutex and carries it out on a single
 * worker thread. save() and run() append an item and signal; serve() takes the front item and
 * executes it with the mutex released, so callers can queue more during a slow write.
 * save_and_wait() and wait_for_asked() block on a promise that the worker fulfils, so calling
 * either from the worker itself would deadlock.
 */
#include "disk/world_saver.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "protocol/console.hpp"
#include "protocol/metrics.hpp"

namespace tessaly {

namespace {

// The save itself; whatever stops it counts as a failed save, never as the end of the process.
bool save_once(const WorldSnapshot& world, const std::filesystem::path& path) {
    std::string error;
    try {
        if (save_world_file(world, path, error)) return true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    console_warning("WARNING: World could not be saved (" + error + ")");
    return false;
}

// save_once, counted for /metrics.
bool try_to_save(const WorldSnapshot& world, const std::filesystem::path& path) {
    using namespace std::chrono;
    auto& counts = metrics::server_metrics();
    counts.saves.add();
    // The steady clock measures the duration because a change of the system time cannot disturb
    // it; the timestamp below needs the system clock.
    const auto began = steady_clock::now();
    const bool saved = save_once(world, path);
    counts.save_seconds.observe(duration<double>(steady_clock::now() - began).count());
    if (!saved) {
        counts.failed_saves.add();
    } else {
        counts.last_save_unix_seconds.set(
            duration<double>(system_clock::now().time_since_epoch()).count());
    }
    return saved;
}

}  // namespace

WorldSaver::WorldSaver() : thread_([this] { serve(); }) {}

WorldSaver::~WorldSaver() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the worker cannot check the condition, miss this change and then
        // sleep through the signal.
        ending_ = true;
    }
    asked_.notify_one();
    thread_.join();
}

void WorldSaver::save(WorldSnapshot world, std::filesystem::path path, Done done) {
    {
        std::lock_guard lock(mutex_);
        // Saves A, B and C asked while the worker is busy leave one entry at A's place in the
        // queue, with C's world and path and three callbacks. It was signalled when A was queued.
        if (waiting_save_) {
            // Taken later, the newer snapshot holds everything the waiting one held.
            waiting_save_->world = std::move(world);
            waiting_save_->path = std::move(path);
            waiting_save_->done.push_back(std::move(done));
            return;
        }
        queue_.emplace_back(Save{std::move(world), std::move(path), {}});
        // The pointer stays valid while the entry waits: a deque's push_back and pop_front do not
        // move its other elements.
        waiting_save_ = &std::get<Save>(queue_.back());
        waiting_save_->done.push_back(std::move(done));
    }
    asked_.notify_one();
}

void WorldSaver::run(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(work));
    }
    asked_.notify_one();
}

bool WorldSaver::save_and_wait(WorldSnapshot world, std::filesystem::path path) {
    std::promise<bool> ended;
    auto saved = ended.get_future();
    save(std::move(world), std::move(path), [&ended](bool ok) { ended.set_value(ok); });
    return saved.get();
}

void WorldSaver::wait_for_asked() {
    std::promise<void> done;
    auto finished = done.get_future();
    run([&done] { done.set_value(); });
    finished.wait();
}

void WorldSaver::serve() {
    for (;;) {
        Work work;
        {
            std::unique_lock lock(mutex_);
            asked_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            // An empty queue gets past the wait only when ending_ is set, so work still queued at
            // destruction is done first.
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
            // Cleared before the lock is released: a save asked from here on needs an entry of its
            // own, since this world is about to be written.
            if (std::holds_alternative<Save>(work)) waiting_save_ = nullptr;
        }
        if (auto* save = std::get_if<Save>(&work)) {
            const bool saved = try_to_save(save->world, save->path);
            for (const Done& done : save->done) done(saved);
        } else {
            try {
                std::get<std::function<void()>>(work)();
            } catch (const std::exception&) {
                // Such work reports its own failures; it never ends the saver.
            }
        }
    }
}

}  // namespace tessaly
