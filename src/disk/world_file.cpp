#include "disk/world_file.hpp"

#include <utility>

#include "disk/durable_file.hpp"
#include "disk/world_guard.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace fs = std::filesystem;

fs::path world_temp_path(const fs::path& world) {
    fs::path temp = world;
    if (world.extension() == ".tmp") return temp += ".tmp";  // never the world file itself
    return temp.replace_extension("tmp");
}

fs::path world_backup_path(const fs::path& world) {
    fs::path backup = world;
    return backup += ".bak";
}

std::optional<LoadedWorld> load_world(const fs::path& path) {
    std::string text;
    std::string fault;
    bool missing = false;
    if (read_whole_file(path, text, missing, fault)) {
        auto parsed = parse_world(text);
        if (auto* world = std::get_if<LoadedWorld>(&parsed)) return std::move(*world);
        fault = std::move(std::get<std::string>(parsed));
    } else if (missing) {
        return std::nullopt;
    }
    console_warning("WARNING: World file " + path.string() + " unreadable (" + fault +
                    ") \u2013 starting with a fresh world");
    // Through a link the unreadable file is its target; the link stays.
    std::string ignored;
    set_aside_unreadable(link_target(path, ignored).value_or(path));
    return std::nullopt;
}

std::string world_line(const std::optional<fs::path>& world_path, const LoadedWorld* loaded,
                       const std::string* unsaveable) {
    if (!world_path) return "World persistence OFF (\"world\": \"\") \u2013 RAM only";
    if (!loaded) {
        const std::string how =
            unsaveable ? "cannot be saved: " + *unsaveable : "will be saved automatically";
        return "World file: " + world_path->string() + " (" + how + ")";
    }
    return "World loaded: " + world_path->string() + " (" + std::to_string(loaded->states.size()) +
           " player states, " + std::to_string(loaded->drops.size()) + " drops" +
           (unsaveable ? "; cannot be saved: " + *unsaveable : "") + ")";
}

}  // namespace tessaly
