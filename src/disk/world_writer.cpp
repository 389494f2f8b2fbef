// The world document and its save. The text is written straight from the
// snapshot's shared cells and states, or the edits' kept text, so a save
// holds one extra copy of the world: its text.
#include "disk/world_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "disk/durable_file.hpp"
#include "disk/world_file.hpp"
#include "disk/world_guard.hpp"
#include "protocol/console.hpp"
#include "protocol/edits_json.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

using StateEntry = StateShard::value_type;

// The states of every shard in one list, in ascending byte order of the names.
std::vector<const StateEntry*> states_in_order(const SharedStates& shards) {
    std::vector<const StateEntry*> states;
    for (const auto& shard : shards)
        for (const auto& entry : *shard) states.push_back(&entry);
    std::sort(states.begin(), states.end(),
              [](const StateEntry* a, const StateEntry* b) { return a->first < b->first; });
    return states;
}

// Room for everything but the states' values, so the text rarely regrows.
std::size_t estimated_size(const WorldSnapshot& world, const std::vector<const StateEntry*>& states,
                           std::size_t edits) {
    std::size_t size = 256 + edits + world.drops.size() * 160;
    for (const StateEntry* state : states) size += state->first.size() + 16;
    return size;
}

// Keys in ascending byte order; the optional ones only when present.
void write_drop(JsonWriter& out, const DropInfo& drop) {
    const auto optional = [&out](const char* key, const std::optional<double>& value) {
        if (!value) return;
        out.key(key);
        out.number(*value);
    };
    out.begin_object();
    out.key("d");
    out.string(drop.d);
    optional("dur", drop.dur);
    out.key("gid");
    out.unsigned_integer(drop.gid);
    out.key("item");
    out.unsigned_integer(drop.item);
    out.key("n");
    out.unsigned_integer(drop.n);
    optional("pd", drop.pd);
    optional("vx", drop.vx);
    optional("vy", drop.vy);
    optional("vz", drop.vz);
    out.key("x");
    out.number(drop.x);
    out.key("y");
    out.number(drop.y);
    out.key("z");
    out.number(drop.z);
    out.end_object();
}

}  // namespace

bool save_world_file(const WorldSnapshot& world, const fs::path& path, std::string& error) {
    // Through a link: the link stays, its target gets the new world.
    const auto target = link_target(path, error);
    if (!target || !world_path_writable(*target, error)) return false;
    const std::string text = world_document(world);
    const fs::path temp = world_temp_path(*target);
    // Made anew: a stale file or a planted link there is never written through.
    if (!write_fresh_file(temp, text, true, error)) return false;
    std::string backup_error;
    if (!keep_backup(*target, world_backup_path(*target), backup_error))
        console_warning("WARNING: The previous world file could not be kept as a backup (" +
                        backup_error + ")");
    return rename_file(temp, *target, error) && sync_directory(directory_of(*target), error);
}

std::string world_document(const WorldSnapshot& world) {
    // The edits' kept text when a join has kept one; a save keeps none of its own.
    const std::string* kept = world.edits_text.get();
    const auto states = states_in_order(world.states);
    std::string text;
    text.reserve(estimated_size(world, states, kept ? kept->size() : edits_size_hint(world.edits)));
    JsonWriter out(text);
    out.begin_object();
    out.key("drops");
    out.begin_array();
    for (const DropInfo& drop : world.drops) write_drop(out, drop);
    out.end_array();
    out.key("edits");
    if (kept)
        out.raw(*kept);
    else
        write_edits(out, world.edits);
    out.key("format");
    out.string("tessaly-world");
    out.key("seed");
    out.unsigned_integer(world.seed);
    out.key("states");
    out.begin_object();
    for (const StateEntry* state : states) {
        out.key(state->first);
        write_json(out, state->second);
    }
    out.end_object();
    out.key("time");
    out.number(world.time);
    out.key("version");
    out.integer(1);
    out.end_object();
    return text;
}

bool write_world_copy(const WorldSnapshot& world, const fs::path& path, bool& taken,
                      std::string& error) {
    taken = false;
    return place_new_file(path, world_temp_path(path), world_document(world), taken, error);
}

std::optional<fs::path> write_emergency_copy(const WorldSnapshot& world, std::string& error) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) {
        error = "no temporary folder: " + ec.message();
        return std::nullopt;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The folder is everybody's: the name ends in letters nobody can guess,
    // and the file is made new (mode 0600), never a name someone else holds.
    constexpr std::string_view suffix = ".json";
    std::string name = (folder / ("tessaly-emergency-" + std::to_string(seconds) + "-" +
                                  std::to_string(::getpid()) + "-XXXXXX"))
                           .string();
    name += suffix;
    FileDescriptor fd(::mkostemps(name.data(), int(suffix.size()), O_CLOEXEC));
    if (fd.get() < 0) {
        error = "create " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const fs::path path = name;
    if (!write_and_close(fd, path, world_document(world), true, error)) {
        ::unlink(name.c_str());
        return std::nullopt;
    }
    if (!sync_directory(folder, error)) return std::nullopt;
    return path;
}

}  // namespace tessaly
