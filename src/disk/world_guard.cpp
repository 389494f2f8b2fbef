/*
 * Decides whether the world path may be written and keeps an unreadable file there from being
 * overwritten. At start-up the file is renamed to a free name beside it; if that fails, its path
 * goes into a shared set. A later save asks world_path_writable, which finds the path in that set,
 * tries the rename again and drops the entry once the file is moved or gone. The set lives in
 * memory under one mutex, so a guard lasts no longer than the process.
 */
#include "disk/world_guard.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "disk/durable_file.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

std::mutex guard_mutex;
std::set<fs::path> guarded;  // unreadable world files that could not be moved aside

// Absolute and normalised, so a file guarded as "data/../world.json" is also found as
// "world.json". Symbolic links are not resolved.
fs::path guard_key(const fs::path& world) {
    std::error_code ec;
    fs::path absolute = fs::absolute(world, ec);
    return (ec ? world : absolute).lexically_normal();
}

// Tries world + ".unreadable-" + seconds, then "-1", "-2", ... appended.
bool move_aside(const fs::path& world, fs::path& aside, std::string& error) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const std::string base = world.string() + ".unreadable-" + std::to_string(seconds);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        bool taken = false;
        if (rename_unique(world, aside, taken, error)) {
            std::string ignored;  // the new name is in place either way
            sync_directory(directory_of(world), ignored);
            return true;
        }
        // Only a taken name leads to the next suffix; any other failure ends the search at once.
        if (!taken) return false;
    }
    return false;
}

// Only files are moved: a directory or a device at the world path is the
// operator's, and stays where it is.
bool movable(const fs::path& world, std::string& error) {
    std::error_code ec;
    // The status is that of a link itself, so a link counts as movable even when its target is
    // missing. A path with nothing at it ends in the error below.
    const auto type = fs::symlink_status(world, ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::symlink) return true;
    error = world.string() + " is not a regular file";
    return false;
}

// Takes the mutex itself, and it is not recursive: a call from world_path_writable, which already
// holds it, would deadlock.
void guard(const fs::path& world) {
    std::lock_guard lock(guard_mutex);
    guarded.insert(guard_key(world));
}

}  // namespace

std::optional<std::string> world_names_a_folder(const fs::path& world) {
    const fs::path name = world.filename();
    const std::string named = world.string() + " names a folder, not a file";
    if (name.empty()) return named + "; leave out the \"/\" at its end";
    if (name == "." || name == "..") return named;
    std::error_code ec;
    // A missing path is not a directory, so a world that has yet to be created passes.
    if (fs::is_directory(world, ec))
        return world.string() + " is a folder, not a file; name a file in it, such as " +
               (world / "world.json").string();
    return std::nullopt;
}

void set_aside_unreadable(const fs::path& world) {
    fs::path aside;
    std::string error;
    if (!movable(world, error)) {
        guard(world);
        console_warning("WARNING: The unreadable world file is left in place (" + error +
                        ") and will not be overwritten");
        return;
    }
    if (move_aside(world, aside, error)) {
        console_warning("WARNING: The unreadable world file was kept as " + aside.string());
        return;
    }
    guard(world);
    console_warning("WARNING: The unreadable world file could not be moved aside (" + error +
                    "); it will not be overwritten");
}

bool world_path_writable(const fs::path& world, std::string& error) {
    if (auto folder = world_names_a_folder(world)) {
        error = *folder;
        return false;
    }
    // Held through the retried move, so that lookup, rename and erase are one step to other
    // threads and the iterator stays valid.
    std::lock_guard lock(guard_mutex);
    auto it = guarded.find(guard_key(world));
    if (it == guarded.end()) return true;
    fs::path aside;
    std::string why;
    if (!movable(world, why) || !move_aside(world, aside, why)) {
        std::error_code ec;
        // movable also fails when nothing is there, so absence is told apart here from a file
        // still in the way.
        if (fs::symlink_status(world, ec).type() == fs::file_type::not_found) {
            guarded.erase(it);  // gone by other hands: nothing left to protect
            return true;
        }
        error = "the unreadable world file " + world.string() + " is kept in place: " + why;
        return false;
    }
    guarded.erase(it);
    console_warning("WARNING: The unreadable world file was kept as " + aside.string());
    return true;
}

}  // namespace tessaly
