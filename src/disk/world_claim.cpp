#include "disk/world_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    unsaveable = "its folder " + folder_text(folder) +
                 " could not be created: " + (ec ? ec.message() : std::string("not a folder"));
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

// The lock file, never through a link: one planted at its name (the server
// makes none) is removed and the file made anew. Not blocking on a pipe
// planted there either.
int open_lock_file(const fs::path& path) {
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    struct stat st {};
    if (fd < 0 && errno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), flags | O_EXCL, 0600);
    return fd;
}

// Who holds it, for the operator and for a second server's message: written
// through a descriptor of its own, only when it is the very file locked.
void write_holder(const fs::path& path, const FileDescriptor& locked) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat mine {
    }, theirs{};
    if (fd.get() < 0 || ::fstat(fd.get(), &mine) != 0 || ::fstat(locked.get(), &theirs) != 0 ||
        mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
        return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd.get(), pid.data(), pid.size());
    }
}

// Held read-only: a descriptor open for writing would keep the filesystem
// from being remounted read-only while the server runs.
Lock take_lock(const fs::path& path, FileDescriptor& out, std::string& error) {
    FileDescriptor fd(open_lock_file(path));
    if (fd.get() < 0) {
        error = "open " + path.string() + ": " + std::strerror(errno);
        return Lock::failed;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "open " + path.string() + ": not a regular file";
        return Lock::failed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Lock::in_use;
        error = "lock " + path.string() + ": " + std::strerror(errno);
        return Lock::failed;
    }
    // A lock file an older server made for everyone to read is this user's alone from now on.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
    write_holder(path, fd);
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
