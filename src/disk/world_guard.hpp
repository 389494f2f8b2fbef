// Keeps an unreadable world file from being replaced by a fresh world: it is
// moved aside at start-up, and while that fails saves leave it in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaly {

// Why no world can be kept at `world`, when it names a folder: a name ending
// in "/" (or "." or ".."), or a folder already there. No save or backup
// writes there, and nothing is made under it.
std::optional<std::string> world_names_a_folder(const std::filesystem::path& world);

// Moves the unreadable file at `world` to a new name beside it and warns
// where it went; when the move fails, or when `world` is no file (a
// directory, a device), warns and guards the path.
void set_aside_unreadable(const std::filesystem::path& world);

// Whether a save may replace `world`: never a folder. A guarded path retries
// the move first; false with the reason while the unreadable file is still in
// the way.
bool world_path_writable(const std::filesystem::path& world, std::string& error);

}  // namespace tessaly
