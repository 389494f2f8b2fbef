/*
 * Turns a world snapshot into a dated file beside the world, then thins out the older copies.
 * write_backup drives the work: it makes the folder, builds the text, weighs the free space, tries
 * one name after another until a file is placed, and only then asks backups_beyond what to delete.
 * Names are the only record kept: backup_path_for writes the stamp and copy number, and
 * backup_name_of must be able to read them back, so the two have to change together. The outcome
 * is handed to report_backup for the console.
 */
#include "disk/world_backups.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include "disk/durable_file.hpp"
#include "disk/world_file.hpp"
#include "disk/world_guard.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DD-HHMMSS", the stamp strftime writes below.
bool is_stamp(std::string_view s) {
    // Checks the shape alone, not the calendar: 2026-99-99-999999 passes too.
    constexpr std::string_view shape = "dddd-dd-dd-dddddd";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? !is_digit(s[i]) : s[i] != shape[i]) return false;
    }
    return true;
}

bool same_filesystem(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    // A path that cannot be read counts as a different filesystem, so the room check then lets the
    // backup go ahead.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Rounded so that what is left never looks like enough when it is not.
std::string kib(std::uintmax_t bytes, bool up) {
    // 1025 bytes give 2 KiB rounded up and 1 KiB rounded down.
    return std::to_string((bytes + (up ? 1023 : 0)) / 1024) + " KiB";
}

// Why a copy of `bytes` must not be written into `folder`: it would leave the
// world's next save too little room on its disk. Nothing when it may.
std::optional<std::string> takes_the_saves_room(const fs::path& world_path, const fs::path& folder,
                                                std::uintmax_t bytes, const FreeSpace& free) {
    std::string ignored;
    // Saves land at the end of a link, so that disk is the one measured; if the chain cannot be
    // followed, the path is used as given.
    const fs::path world = link_target(world_path, ignored).value_or(world_path);
    const fs::path world_folder = directory_of(world);
    // On a disk of their own, the backups take nothing from the world.
    if (!same_filesystem(folder, world_folder)) return std::nullopt;
    const auto available = free(world_folder);
    if (!available) return std::nullopt;
    // The larger of the new text and the file now on disk stands for the world's size. With both
    // at 10 MiB, 36 MiB must remain: 45 MiB free leaves 35 and is refused, 46 MiB is just enough.
    const std::uintmax_t world_bytes =
        std::max<std::uintmax_t>(bytes, file_bytes(world).value_or(0));
    const std::uintmax_t needed = 2 * world_bytes + save_room_margin;
    // Clamped at zero, since the unsigned subtraction would otherwise wrap to a huge amount of
    // room.
    const std::uintmax_t left = *available > bytes ? *available - bytes : 0;
    if (left >= needed) return std::nullopt;
    return "it would leave " + kib(left, false) + " free on the disk of " + world_path.string() +
           ", and saving the world needs " + kib(needed, true);
}

}  // namespace

std::optional<std::uintmax_t> free_space(const fs::path& path) {
    struct statvfs disk {};
    if (::statvfs(path.c_str(), &disk) != 0) return std::nullopt;
    // Counts the blocks open to ordinary users, in units of f_frsize, widened before multiplying
    // so that large disks do not overflow.
    return std::uintmax_t(disk.f_bavail) * disk.f_frsize;
}

fs::path backups_folder(const fs::path& world) {
    // Taken from the path as given: for a linked world the folder lies beside the link, not beside
    // its target.
    return world.parent_path() / "backups";
}

fs::path backup_path_for(const fs::path& world, std::chrono::system_clock::time_point now,
                         unsigned copy) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // UTC has no clock change, so no hour of stamps comes twice in autumn.
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    auto name = world.stem().string() + "-" + stamp;
    // The first copy of a second carries no number; backup_name_of refuses "-1" for the same
    // reason.
    if (copy > 1) {
        name += '-';
        name += std::to_string(copy);
    }
    name += world.extension().string();
    return backups_folder(world) / name;
}

std::optional<BackupName> backup_name_of(const fs::path& world, std::string_view file_name) {
    const std::string head = world.stem().string() + "-";
    const std::string tail = world.extension().string();
    // The length test keeps head and tail from overlapping in a short name, which would make the
    // subtraction below wrap.
    if (file_name.size() < head.size() + tail.size() || !file_name.starts_with(head) ||
        !file_name.ends_with(tail))
        return std::nullopt;
    std::string_view middle =
        file_name.substr(head.size(), file_name.size() - head.size() - tail.size());
    BackupName name;
    constexpr std::size_t stamp_size = 17;
    // A middle shorter than the stamp fails here on its length, so remove_prefix below cannot run
    // past the end.
    if (!is_stamp(middle.substr(0, stamp_size))) return std::nullopt;
    name.stamp = std::string(middle.substr(0, stamp_size));
    middle.remove_prefix(stamp_size);
    if (middle.empty()) return name;
    // "-N": the Nth backup of its second, 2..max_backups_per_second, as written.
    if (middle.size() < 2 || middle.size() > 4 || middle[0] != '-' || middle[1] == '0')
        return std::nullopt;
    // At most three digits get this far, so the number cannot overflow.
    unsigned copy = 0;
    for (char c : middle.substr(1)) {
        if (!is_digit(c)) return std::nullopt;
        copy = copy * 10 + static_cast<unsigned>(c - '0');
    }
    if (copy < 2 || copy > max_backups_per_second) return std::nullopt;
    name.copy = copy;
    return name;
}

std::vector<fs::path> backups_beyond(const fs::path& world, std::uint32_t kept,
                                     const fs::path& spared, std::string& error) {
    // Also keeps kept - 1 below from wrapping around.
    if (kept == 0) return {};
    std::vector<std::pair<BackupName, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator entries(backups_folder(world), ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& path = entries->path();
        auto name = backup_name_of(world, path.filename().string());
        if (!name || path.filename() == spared.filename()) continue;
        // An error code of its own: trouble with one entry must not end the loop, which stops on
        // ec.
        std::error_code status_ec;
        if (!fs::is_regular_file(fs::symlink_status(path, status_ec))) continue;
        found.emplace_back(std::move(*name), path);
    }
    // A listing that broke off gives nothing to delete, because the newest backups may be among
    // the names not seen.
    if (ec) {
        error = backups_folder(world).string() + ": " + ec.message();
        return {};
    }
    // The spared one, the newest, is one of the kept.
    const std::size_t others = kept - 1;
    if (found.size() <= others) return {};
    // Orders by stamp, then by copy as a number, so copy 10 follows copy 2, which sorting the
    // names as text would reverse.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> beyond;
    // With kept at 3 and five found, others is 2 and the first three go; two and the spared one
    // remain.
    for (std::size_t i = 0; i + others < found.size(); ++i) beyond.push_back(found[i].second);
    return beyond;
}

BackupOutcome write_backup(const WorldSnapshot& world, const fs::path& world_path,
                           std::chrono::system_clock::time_point now, std::uint32_t kept,
                           const FreeSpace& free) {
    BackupOutcome outcome;
    if (auto not_a_file = world_names_a_folder(world_path)) {
        outcome.error = *not_a_file;  // its backups/ would be made inside it
        return outcome;
    }
    std::error_code ec;
    const fs::path folder = backups_folder(world_path);
    fs::create_directories(folder, ec);
    if (ec) {
        outcome.error = folder.string() + ": " + ec.message();
        return outcome;
    }
    const std::string text = world_document(world);
    // Must follow the folder's creation, as the check reads which disk the folder is on.
    if (auto why = takes_the_saves_room(world_path, folder, text.size(), free)) {
        outcome.skipped = true;
        outcome.error = std::move(*why);
        return outcome;
    }
    // A name already taken (a backup a moment ago) gets the next number.
    outcome.error = "every name for this second is taken";
    for (unsigned copy = 1; copy <= max_backups_per_second && !outcome.written; ++copy) {
        const auto path = backup_path_for(world_path, now, copy);
        // Spares writing a temporary file for a name in use, a dangling link included;
        // place_new_file still refuses one that appears after this test.
        if (fs::exists(fs::symlink_status(path, ec))) continue;
        bool taken = false;
        if (place_new_file(path, world_temp_path(path), text, taken, outcome.error)) {
            outcome.written = path;
        } else if (!taken) {
            // Another number would not help against a failure that is not about the name.
            return outcome;
        }
    }
    if (!outcome.written) return outcome;
    // Drops the text set before the loop, which stands when all the names are in use.
    outcome.error.clear();
    for (const fs::path& old :
         backups_beyond(world_path, kept, *outcome.written, outcome.removal_error)) {
        // A file already gone gives false without an error and is passed over; a real failure is
        // noted and the loop goes on, the last one being reported.
        if (fs::remove(old, ec)) {
            outcome.removed.push_back(old);
        } else if (ec) {
            outcome.removal_error = old.string() + ": " + ec.message();
        }
    }
    return outcome;
}

std::optional<std::uintmax_t> file_bytes(const fs::path& path) {
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return bytes;
}

void report_backup(const BackupOutcome& outcome) {
    if (!outcome.written) {
        console_warning(
            (outcome.skipped ? "WARNING: Backup skipped (" : "WARNING: Backup failed (") +
            outcome.error + ")");
        return;
    }
    console_line("Backup written: " + outcome.written->string());
    // The new backup still counts as written; this text may also come from a folder that could not
    // be listed.
    if (!outcome.removal_error.empty())
        console_warning("WARNING: An old backup could not be removed (" + outcome.removal_error +
                        ")");
}

}  // namespace tessaly
