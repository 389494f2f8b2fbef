#include "disk/world_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "disk/durable_file.hpp"
#include "disk/world_guard.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

std::string folder_text(const fs::path& folder) {
    std::string text = folder.string();
    if (!text.ends_with('/')) text += '/';
    return text;
}

// The path as the operator can find it: absolute, links in it resolved.
std::string real_text(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return (ec ? path : real).string();
}

bool make_folder(const fs::path& folder, std::optional<std::string>& unsaveable) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    if (fs::create_directories(folder, ec)) {
        console_line("Created folder " + folder_text(folder) + " for the world file");
        return true;
    }
    if (!ec && fs::is_directory(folder, ec)) return true;  // made by someone else meanwhile
    unsaveable = "its folder " + folder_text(folder) + " could not be created: " +
                 (ec ? ec.message() : std::string("not a folder"));
    return false;
}

// Creates and removes a file of its own in the folder, as a save will.
std::optional<std::string> cannot_create_in(const fs::path& folder) {
    std::string probe = (folder / ".tessaly-probe-XXXXXX").string();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return "no file can be created in " + folder_text(folder) + " (" + std::strerror(errno) +
               ")";
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

enum class Lock { held, in_use, failed };

// Held read-only: a descriptor open for writing would keep the filesystem
// from being remounted read-only while the server runs.
Lock take_lock(const fs::path& path, FileDescriptor& out, std::string& error) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        error = "open " + path.string() + ": " + std::strerror(errno);
        return Lock::failed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Lock::in_use;
        error = "lock " + path.string() + ": " + std::strerror(errno);
        return Lock::failed;
    }
    // Who holds it, for the operator and for a second server's message; the
    // lock is as good without it.
    std::string ignored;
    write_whole_file(path, std::to_string(::getpid()) + "\n", false, ignored);
    out = std::move(fd);
    return Lock::held;
}

std::string in_use_text(const fs::path& world, const fs::path& lock) {
    std::string holder;
    std::string text;
    bool missing = false;
    std::string ignored;
    if (read_whole_file(lock, text, missing, ignored)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty() && text.size() <= 10 &&
            text.find_first_not_of("0123456789") == std::string::npos)
            holder = " (process " + text + ")";
    }
    return "another server" + holder + " is running on the world file " + world.string() +
           " and holds " + lock.string() +
           ". Stop that server first, or give this one a world file of its own (\"world\" in "
           "its configuration file).";
}

}  // namespace

std::variant<WorldClaim, std::string> claim_world_file(const fs::path& world) {
    WorldClaim claim;
    // Nothing is made or locked there: no save can ever land.
    if ((claim.unsaveable = world_names_a_folder(world))) return claim;
    std::string error;
    const auto target = link_target(world, error);
    if (!target) {
        claim.unsaveable = error;
        return claim;
    }
    if (*target != world)
        console_line("World file " + world.string() + " is a link: saving to " +
                     real_text(*target));
    const fs::path folder = directory_of(*target);
    if (!make_folder(folder, claim.unsaveable)) return claim;

    fs::path lock_path = *target;
    lock_path += ".lock";
    std::string lock_error;
    const Lock lock = take_lock(lock_path, claim.lock, lock_error);
    if (lock == Lock::in_use) return in_use_text(world, lock_path);
    claim.unsaveable = cannot_create_in(folder);
    if (lock == Lock::failed && !claim.unsaveable)
        console_warning("WARNING: The world file " + world.string() + " could not be locked (" +
                        lock_error + "); a second server on it would not be noticed");
    return claim;
}

}  // namespace tessaly
