// The hub's side of its saves: what a save takes under the lock, and what an
// ended save changes when it comes back.
#include "game/hub.hpp"

#include <exception>
#include <utility>

#include "disk/world_backups.hpp"
#include "disk/world_saver.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace {

// Read on the saver's thread, once the file is written.
WrittenFile written_file(const std::filesystem::path& path) {
    return WrittenFile{path, std::chrono::system_clock::now(), file_bytes(path)};
}

}  // namespace

WorldSnapshot Hub::world_snapshot() {
    WorldSnapshot world;
    world.seed = seed_;
    world.time = time_;
    world.edits_text = edits_.kept_json();
    if (!world.edits_text) world.edits = edits_.share();
    world.states = states_.share();
    world.drops.reserve(drops_.size());
    for (const auto& [gid, drop] : drops_) world.drops.push_back(drop.info);
    return world;
}

bool Hub::save_world(SavedLine line, std::function<void(bool saved)> told) {
    if (!world_path_ || !saves_.saver || !saves_.to_hub) return false;
    const std::uint64_t written = changes_;
    saves_.saver->save(world_snapshot(), *world_path_,
                       [line, path = *world_path_, to_hub = saves_.to_hub, written,
                        told = std::move(told)](bool saved) {
                           if (saved && line == SavedLine::with_path)
                               console_line("World saved: " + path.string());
                           else if (saved && line == SavedLine::autosave)
                               console_line("World saved (autosave)");
                           if (told) told(saved);
                           if (!saved) return;
                           to_hub([written, file = written_file(path)](Hub& hub) {
                               hub.saved(written, file);
                           });
                       });
    return true;
}

void Hub::saved(std::uint64_t written, WrittenFile file) {
    // An edit made meanwhile is not in the file: it stays to save.
    if (changes_ == written) dirty_ = false;
    last_save_ = std::move(file);
}

bool Hub::back_up(std::chrono::system_clock::time_point now, std::uint32_t kept,
                  std::function<void(const BackupOutcome&)> told) {
    if (!world_path_ || !saves_.saver || !saves_.to_hub) return false;
    // The world as it is now, written on the saver's thread.
    saves_.saver->run([world = world_snapshot(), path = *world_path_, now, kept,
                       to_hub = saves_.to_hub, written = changes_, told = std::move(told)] {
        BackupOutcome outcome;
        try {
            outcome = write_backup(world, path, now, kept);
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        report_backup(outcome);
        if (told) told(outcome);
        if (!outcome.written) return;
        to_hub([written, file = written_file(*outcome.written)](Hub& hub) {
            hub.backed_up(written, file);
        });
    });
    return true;
}

void Hub::backed_up(std::uint64_t written, WrittenFile file) {
    backed_up_changes_ = written;
    last_backup_ = std::move(file);
}

}  // namespace tessaly
