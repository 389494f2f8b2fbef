// The one shared game state. Every field is read and written only by the task
// that holds the hub's lock (see locked_hub.hpp).
#pragma once

#include "game/login_guard.hpp"
#include "game/edit_store.hpp"
#include "game/outbox.hpp"
#include "game/state_store.hpp"
#include "protocol/json_value.hpp"
#include "protocol/server_msg.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// A player's element of "snap" with the fields it was written from, so that a
// tick writes again only the elements of players who have moved.
struct SnapEntry {
    std::string text;
    std::uint32_t pid = 0;
    std::string d;
    std::array<std::uint64_t, 5> pose{};  // x, y, z, yw, pt bit for bit: -0.0 and NaN count
    bool written = false;
};

struct Player {
    std::string name;  // display name: the first 16 scalar values of the joined name
    std::string d = "over";
    double x = 0, y = 0, z = 0, yw = 0, pt = 0;
    std::uint32_t pid = 0;
    std::string name_key;  // full Unicode lower case of name
    OutboxPtr outbox;
    mutable SnapEntry snap_cache{};

    PlayerInfo info() const { return PlayerInfo{pid, name, d, x, y, z, yw, pt}; }
    // [pid,d,x,y,z,yw,pt] as "snap" carries it; written again first when one
    // of those fields has changed since the last call.
    const std::string& snap_entry() const;
};

struct StoredDrop {
    DropInfo info;  // vx, vy, vz and pd are always absent here
    std::uint64_t born = 0;
};

inline constexpr double initial_time_of_day = 0.05;

// Chunk key and cell index of a block.
std::string chunk_key(std::int32_t x, std::int32_t z);
std::uint32_t cell_index(std::int32_t x, std::int32_t y, std::int32_t z);

class Hub;
class WorldSaver;

// How the hub's saves reach the disk: the saver's thread (disk/world_saver),
// and the way back under the hub's lock for what an ended save changes.
// Start-up links them.
struct SaveLink {
    std::shared_ptr<WorldSaver> saver;
    std::function<void(std::function<void(Hub&)>)> to_hub;
};

// What a save prints once the world is in its file.
enum class SavedLine { none, with_path };  // with_path: "World saved: " and the path

class Hub {
public:
    Hub(std::map<std::string, std::string> whitelist, bool open, std::uint32_t seed);

    // Serialises once and hands the same text to every player but `except`.
    void broadcast(const ServerMsg& msg, std::optional<std::uint32_t> except = std::nullopt);
    void broadcast_text(const SharedText& text, std::optional<std::uint32_t> except = std::nullopt);

    // Records one block edit; false (and nothing changed) for heights outside 1..95.
    bool apply_edit(std::string_view d, std::int32_t x, std::int32_t y, std::int32_t z,
                    std::uint16_t id);

    // Hands the saver what a save of the world to world_path needs (nothing
    // without a world_path, or before start-up links the saver). Once the
    // world is in its file, dirty is cleared under the lock, unless the world
    // changed since; a failed save warns and leaves dirty set. Defined with
    // the saves (game/world_save.cpp).
    void save_world(SavedLine line = SavedLine::none);

    // The world changed since it was last saved.
    void mark_dirty() {
        dirty = true;
        ++changes;
    }

    std::optional<std::filesystem::path> world_path;
    std::map<std::string, std::string> whitelist;
    bool open = true;
    std::map<std::uint32_t, Player> players;
    StateStore states;
    EditStore edits;
    std::map<std::uint32_t, StoredDrop> drops;
    double time = initial_time_of_day;
    std::uint64_t tick = 0;
    std::uint32_t seed = 0;
    std::uint32_t next_pid = 0;
    std::uint32_t next_gid = 0;
    bool dirty = false;
    std::uint64_t changes = 0;  // counted by mark_dirty: a save knows whether it wrote the latest
    SaveLink saves;
    LoginGuard login_guard;  // recent wrong passwords per name and peer address
};

}  // namespace tessaly
