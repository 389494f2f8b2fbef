// The world file: everything the server remembers across restarts, read once
// at start-up and written back whole by Hub::save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/client_msg.hpp"
#include "protocol/edits.hpp"
#include "protocol/json_value.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

// What a readable world file gives start-up.
struct LoadedWorld {
    std::optional<std::uint32_t> seed;
    std::optional<double> time;
    Edits edits;
    std::map<std::string, Json> states;
    std::vector<DropInfo> drops;  // gids renumbered 0..n-1 in file order
};

// The file keeps each state two levels below its top (the document, then
// "states"), so it reads back every state a player could send.
inline constexpr std::size_t world_max_depth = state_max_depth + 2;

// Reads a world document from memory; the error names the fault with line
// and column. Touches no file and prints nothing.
std::variant<LoadedWorld, std::string> parse_world(std::string_view text);

// Reads the world file. Nothing, silently, when it does not exist. An
// unreadable file gives nothing and a warning, and is moved aside (world path
// + ".unreadable-" + Unix seconds) so that no save replaces it.
std::optional<LoadedWorld> load_world(const std::filesystem::path& path);

// The start-up line that tells the operator where the world lives, and why
// saves will fail when they will.
std::string world_line(const std::optional<std::filesystem::path>& world_path,
                       const LoadedWorld* loaded, const std::string* unsaveable = nullptr);

// The temporary file a save writes first: the last extension replaced by
// "tmp", or ".tmp" appended when the extension already is "tmp".
std::filesystem::path world_temp_path(const std::filesystem::path& world);

// The previous world file, kept by every successful save.
std::filesystem::path world_backup_path(const std::filesystem::path& world);

}  // namespace tessaly
