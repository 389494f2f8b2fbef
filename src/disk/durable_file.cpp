/*
 * Reads whole files and writes them so that a crash leaves either the old content or the new, not
 * a half-written mix. The text goes to a temporary file and is flushed, a rename puts it under its
 * final name, and a flush of the directory makes that name last. The small steps return false and
 * fill `error`, so the larger ones chain them with `&&` and stop at the first failure. Callers
 * pass a temporary path on the target's filesystem, since a rename cannot cross to another.
 */
#include "disk/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/file_descriptor.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

// Returns false in every case, so a caller can report and leave in one statement. The code is a
// parameter because building the text could change `errno`.
bool fail(std::string& error, const char* step, const fs::path& path, int code) {
    error = std::string(step) + " " + path.string() + ": " + std::strerror(code);
    return false;
}

// These codes mean that a hard link cannot be made here, or that the file has reached its limit of
// links, so copying may still work. Others, such as a full disk, are real failures.
bool link_unsupported(int code) {
    return code == EPERM || code == ENOTSUP || code == EOPNOTSUPP || code == EMLINK ||
           code == ENOSYS;
}

}  // namespace

// `write` may take fewer bytes than offered: if 4096 of 10000 go out, the loop continues with the
// remaining 5904. An interruption by a signal is retried.
bool write_and_close(FileDescriptor& fd, const fs::path& path, std::string_view text, bool sync,
                     std::string& error) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error, "write", path, errno);
        }
        p += n;
        left -= std::size_t(n);
    }
    // The flush has to succeed before a caller renames the file, or a crash could leave the final
    // name on missing content. The result of the close counts too, since some filesystems report a
    // failed write only then.
    if (sync && ::fsync(fd.get()) != 0) return fail(error, "flush", path, errno);
    if (fd.release_and_close() != 0) return fail(error, "close", path, errno);
    return true;
}

// A bare file name has no parent path, and opening an empty path fails, so "." stands for the
// working directory.
fs::path directory_of(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

std::variant<std::string, FileReadError> read_regular_file(const fs::path& path) {
    // Not blocking on a FIFO; devices and directories are refused below.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return FileReadError{"open", errno};
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return FileReadError{"stat", errno};
    if (S_ISDIR(st.st_mode)) return FileReadError{"read", EISDIR};
    if (!S_ISREG(st.st_mode)) return FileReadError{"read", 0};
    // Straight into the text, sized from the file; a file still growing is read on.
    std::string out;
    std::size_t used = 0;
    // One byte more than the size, so that a file of 100 bytes leaves room for the read that
    // returns 0 and ends the loop without growing. It also keeps an empty file's buffer from
    // having length 0, which doubling could not enlarge.
    out.resize(std::size_t(st.st_size) + 1);
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileReadError{"read", errno};
        }
        if (n == 0) break;
        used += std::size_t(n);
    }
    out.resize(used);
    return out;
}

// `missing` is set on failure too and covers ENOTDIR, where part of the path is a file. `out`
// changes only on success.
bool read_whole_file(const fs::path& path, std::string& out, bool& missing, std::string& error) {
    auto result = read_regular_file(path);
    if (auto* text = std::get_if<std::string>(&result)) {
        missing = false;
        out = std::move(*text);
        return true;
    }
    const auto& failure = std::get<FileReadError>(result);
    missing = failure.code == ENOENT || failure.code == ENOTDIR;
    if (failure.code == 0) {
        error = std::string(failure.step) + " " + path.string() + ": not a regular file";
        return false;
    }
    return fail(error, failure.step, path, failure.code);
}

// Removing the old entry and creating with O_EXCL gives a new file, so no mode, owner or link is
// carried over. The umask may still reduce `mode`. After a failed write the partial file stays,
// and removing it is the caller's task.
bool write_fresh_file(const fs::path& path, std::string_view text, bool sync, std::string& error,
                      mode_t mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error, "remove", path, errno);
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail(error, "create", path, errno);
    return write_and_close(fd, path, text, sync, error);
}

// Unlike `write_fresh_file`, this leaves an existing entry alone and reports it through `taken`.
// The unlink after a failed write removes only the file created here.
bool create_new_file(const fs::path& path, std::string_view text, mode_t mode, bool& taken,
                     std::string& error) {
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    taken = fd.get() < 0 && errno == EEXIST;
    if (fd.get() < 0) return fail(error, "create", path, errno);
    if (!write_and_close(fd, path, text, true, error)) {
        ::unlink(path.c_str());
        return false;
    }
    return sync_directory(directory_of(path), error);
}

bool sync_directory(const fs::path& dir, std::string& error) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(error, "open directory", dir, errno);
    // EINVAL and ENOTSUP come from filesystems that cannot flush a directory; treating them as
    // failures would make every write there fail.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
        return fail(error, "flush directory", dir, errno);
    return true;
}

bool rename_file(const fs::path& from, const fs::path& to, std::string& error) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(error, "rename", from, errno);
    return true;
}

bool rename_unique(const fs::path& from, const fs::path& to, bool& taken, std::string& error) {
    taken = false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        taken = true;
        return fail(error, "rename", from, errno);
    }
    // EINVAL and ENOSYS mean that the filesystem or the kernel lacks the no-replace rename. Only
    // then is the check by hand used; other errors are final.
    if (errno != EINVAL && errno != ENOSYS) return fail(error, "rename", from, errno);
    // The filesystem cannot refuse to replace: check first, with a small race.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        taken = true;
        return fail(error, "rename", from, EEXIST);
    }
    return rename_file(from, to, error);
}

bool replace_file_durably(const fs::path& target, const fs::path& temp, std::string_view text,
                          std::string& error, mode_t mode) {
    return write_fresh_file(temp, text, true, error, mode) && rename_file(temp, target, error) &&
           sync_directory(directory_of(target), error);
}

// When the write or the rename fails, the temporary file is removed. A failed directory flush
// returns false with the new file already in place.
bool place_new_file(const fs::path& target, const fs::path& temp, std::string_view text,
                    bool& taken, std::string& error) {
    taken = false;
    if (write_fresh_file(temp, text, true, error) && rename_unique(temp, target, taken, error))
        return sync_directory(directory_of(target), error);
    ::unlink(temp.c_str());
    return false;
}

std::optional<fs::path> link_target(const fs::path& path, std::string& error) {
    constexpr int max_links = 40;  // as the kernel follows them
    fs::path at = path;
    for (int followed = 0; followed <= max_links; ++followed) {
        std::error_code ec;
        // A path that does not exist is no link and is returned as it is, so a first write can
        // create it.
        if (fs::symlink_status(at, ec).type() != fs::file_type::symlink) return at;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) {
            fail(error, "read link", at, ec.value());
            return std::nullopt;
        }
        // A relative link counts from its own directory: "/srv/bans.json" pointing to
        // "data/bans.json" leads to "/srv/data/bans.json".
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    fail(error, "follow link", path, ELOOP);
    return std::nullopt;
}

// The backup is first a second name for the original's content, which costs no copying, and the
// rename then replaces the old backup in one step. With a hard link, the original must afterwards
// be replaced by a rename: writing into it in place would change the backup as well.
bool keep_backup(const fs::path& original, const fs::path& backup, std::string& error) {
    fs::path staged = backup;
    staged += ".tmp";
    // A crash may have left the staging name behind.
    if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
        return fail(error, "remove", staged, errno);
    if (::link(original.c_str(), staged.c_str()) != 0) {
        const int code = errno;
        if (code == ENOENT) return true;  // no previous world to keep
        if (!link_unsupported(code)) return fail(error, "link", staged, code);
        std::string content;
        bool missing = false;
        // If the original vanished after the link attempt, there is nothing to keep and that
        // counts as success; other read failures return false.
        if (!read_whole_file(original, content, missing, error)) return missing;
        if (!write_fresh_file(staged, content, true, error)) return false;
    }
    return rename_file(staged, backup, error);
}

}  // namespace tessaly
