// Whole-file reads, and whole-file writes that survive a crash or a power cut
// at any moment: the old content or the new one is found afterwards, never a
// mix. Errors come back as "<step> <path>: <system error text>".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "disk/file_descriptor.hpp"

namespace tessaly {

// Reads the whole regular file into `out`; `missing` tells a file that does
// not exist apart from one that cannot be read.
// Why a whole-file read failed: the system's error number, or 0 when the
// path names something that is not a regular file (a pipe, a device).
struct FileReadError {
    const char* step;  // "open", "stat" or "read"
    int code;
};

// The whole content of a regular file; never waits on a pipe, and a
// directory fails with EISDIR.
std::variant<std::string, FileReadError> read_regular_file(const std::filesystem::path& path);

bool read_whole_file(const std::filesystem::path& path, std::string& out, bool& missing,
                     std::string& error);

// Writes the whole text to a new file at `path`, a temporary file's name:
// whatever is there (a stale file, a link someone planted) is removed first,
// then the file is created exclusively, never through a link, with `mode`
// (less the umask); with `sync` the data is on the disk before this returns.
bool write_fresh_file(const std::filesystem::path& path, std::string_view text, bool sync,
                      std::string& error, mode_t mode = 0644);

// Writes the whole text to the file open at `fd` (named `path` in errors),
// flushed to the disk with `sync`, and closes it, a failed close reported.
bool write_and_close(FileDescriptor& fd, const std::filesystem::path& path, std::string_view text,
                     bool sync, std::string& error);

// Flushes the names in a directory (a rename, a new file) to the disk.
// Filesystems that cannot flush a directory count as success.
bool sync_directory(const std::filesystem::path& dir, std::string& error);

// Renames `from` to `to` in one step, replacing whatever `to` named.
bool rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string& error);

// Renames `from` to `to` only when `to` does not exist yet; `taken` tells
// that case apart from other failures.
bool rename_unique(const std::filesystem::path& from, const std::filesystem::path& to, bool& taken,
                   std::string& error);

// Replaces `target` by `text`: written fresh to `temp`, flushed, renamed over
// `target`, directory flushed. `target` is never missing in between.
bool replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view text, std::string& error, mode_t mode = 0644);

// Puts `text` at `target` only when nothing is there yet: written fresh to `temp`,
// flushed, renamed into place without replacing, directory flushed. `taken`
// tells a name already in use apart from other failures; `temp` is removed
// on every failure.
bool place_new_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text, bool& taken, std::string& error);

// Creates `path` with `mode`, refusing any name already in use (a link
// included), and writes `text` to it, file and directory flushed.
bool create_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode,
                     bool& taken, std::string& error);

// The file that writing at `path` should replace: `path` itself, or the end
// of the chain of symbolic links it names, which need not exist yet. Nothing,
// with the reason, when the chain cannot be followed (a loop).
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path,
                                                 std::string& error);

// Makes `backup` hold what `original` holds now, replacing an older backup in
// one step (a second name for the same file, or a flushed copy where the
// filesystem has no hard links). A missing original leaves `backup` alone.
bool keep_backup(const std::filesystem::path& original, const std::filesystem::path& backup,
                 std::string& error);

// The directory a file's name lives in ("." for a bare name).
std::filesystem::path directory_of(const std::filesystem::path& file);

}  // namespace tessaly
