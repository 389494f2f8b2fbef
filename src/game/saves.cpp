// Every save of the world: what it takes under the hub's lock, what the
// saver's thread does with it, and what its end changes back in the hub.
#include <exception>
#include <utility>

#include "disk/world_backups.hpp"
#include "disk/world_saver.hpp"
#include "game/hub.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace {

// Read on the saver's thread, once the file is written.
WrittenFile written_file(const std::filesystem::path& path) {
    return WrittenFile{path, std::chrono::system_clock::now(), file_bytes(path)};
}

void print_saved(SaveCause cause, const std::filesystem::path& path) {
    if (cause == SaveCause::autosave)
        console_line("World saved (autosave)");
    else
        console_line("World saved: " + path.string());
}

// After a failed final save: the world where it can still be found.
void keep_unsaved_world(const WorldSnapshot& snapshot, const std::filesystem::path& path) {
    std::string error;
    const std::string world = path.string();
    if (auto emergency = write_emergency_copy(snapshot, error)) {
        console_warning("WARNING: The world could not be saved to " + world +
                        " and was written to " + emergency->string() + " instead");
    } else {
        console_warning("WARNING: The world could not be saved to " + world +
                        ", and not to an emergency file either (" + error +
                        "): the changes since the last save are lost");
    }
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

bool Hub::save(SaveRequest request) {
    if (request.cause == SaveCause::stop) {
        // Even without a saver the stop tries its emergency copy.
        if (!world_path_ && !saves_.saver) return false;
        save_before_stop(request);
        return true;
    }
    if (!world_path_ || !saves_.saver || !saves_.back) return false;
    if (request.cause == SaveCause::backup)
        save_backup(std::move(request));
    else
        save_to_file(std::move(request));
    return true;
}

void Hub::save_to_file(SaveRequest request) {
    saves_.saver->save(world_snapshot(), *world_path_,
                       [cause = request.cause, answer = std::move(request.answer),
                        path = *world_path_, back = saves_.back, changes = changes_](bool saved) {
                           if (saved) print_saved(cause, path);
                           if (answer)
                               answer(SaveOutcome{saved ? std::optional(path) : std::nullopt, {}});
                           if (saved) back->bring_back(SaveEnd{cause, changes, written_file(path)});
                       });
}

void Hub::save_backup(SaveRequest request) {
    saves_.saver->run([world = world_snapshot(), path = *world_path_, request = std::move(request),
                       back = saves_.back, changes = changes_] {
        BackupOutcome outcome;
        try {
            outcome = write_backup(world, path, request.at, request.kept);
        } catch (const std::exception& e) {
            outcome.error = e.what();
        }
        report_backup(outcome);
        if (request.answer) request.answer(SaveOutcome{outcome.written, outcome.error});
        if (outcome.written)
            back->bring_back(SaveEnd{SaveCause::backup, changes, written_file(*outcome.written)});
    });
}

// The only wait for the disk under the lock: the process ends after it.
void Hub::save_before_stop(const SaveRequest& request) {
    if (world_path_) {
        // Through the saver like every save, after the one in flight.
        WorldSnapshot snapshot = world_snapshot();
        const bool saved = saves_.saver && saves_.saver->save_and_wait(snapshot, *world_path_);
        if (saved)
            console_line("World saved");
        else
            keep_unsaved_world(snapshot, *world_path_);
        if (request.answer) request.answer(SaveOutcome{saved ? world_path_ : std::nullopt, {}});
    }
    // The rest of the disk work asked for, a change to the bans say, is not cut off either.
    if (saves_.saver) saves_.saver->wait_for_asked();
}

void Hub::on_save_ended(const SaveEnd& end) {
    if (end.cause == SaveCause::backup) {
        backed_up_changes_ = end.changes;
        last_backup_ = end.file;
        return;
    }
    // An edit made meanwhile is not in the file: it stays to save.
    if (changes_ == end.changes) dirty_ = false;
    last_save_ = end.file;
}

}  // namespace tessaly
