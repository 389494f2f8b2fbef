// Every save of the world. A save starts in one of five ways (SaveCause) and
// always through Hub::save: under the hub's lock it takes a snapshot of the
// world, the saver's thread (disk/world_saver) writes it, and the file it made
// comes back to the hub under the lock through the SaveReturn.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaly {

enum class SaveCause {
    autosave,    // the tick, while the world is dirty: "World saved (autosave)"
    last_leave,  // the last player left a dirty world: "World saved: PATH"
    console,     // the console's save (and SIGUSR1): "World saved: PATH"
    backup,      // a dated copy in backups/: "Backup written: PATH" or its warning
    stop,        // the final save, waited for: "World saved", or the emergency copy
};

// A file the world went into: a save or a backup, and when it ended.
struct WrittenFile {
    std::filesystem::path path;
    std::chrono::system_clock::time_point at{};
    std::optional<std::uintmax_t> bytes;  // its size then, when it could be read
};

// How a save ended, for whoever asked for it.
struct SaveOutcome {
    std::optional<std::filesystem::path> written;  // the file; nothing: not written
    std::string error;  // a backup's reason (a failed save's is in its warning)
};
using SaveAnswer = std::function<void(const SaveOutcome&)>;

struct SaveRequest {
    SaveCause cause = SaveCause::console;
    // Heard on the saver's thread once the console line is out; a stop's is
    // heard before Hub::save returns.
    SaveAnswer answer = {};
    std::chrono::system_clock::time_point at = {};  // a backup's date
    std::uint32_t kept = 0;                         // backups kept (0: all of them)
};

// A save or a backup that reached its file, on its way back to the hub.
struct SaveEnd {
    SaveCause cause = SaveCause::console;
    std::uint64_t changes = 0;  // the hub's change count in the snapshot it wrote
    WrittenFile file;
};

// The way back: told on the saver's thread, it hands `end` to
// Hub::on_save_ended under the hub's lock, later, without waiting for it.
class SaveReturn {
public:
    virtual ~SaveReturn() = default;
    virtual void bring_back(SaveEnd end) = 0;
};

// The exit status after a final save that failed.
inline constexpr int world_not_saved_status = 1;

}  // namespace tessaly
