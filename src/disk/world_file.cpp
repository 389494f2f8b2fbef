/*
 * Names the files that go with a world, loads it at start and words the line that tells the
 * operator about it. load_world returns nothing both for a missing file and for one that cannot be
 * read or parsed, but the second case is warned about and the file set aside first. world_line
 * then takes that result, with the reason saves will fail, if there is one.
 */
#include "disk/world_file.hpp"

#include <utility>

#include "disk/durable_file.hpp"
#include "disk/world_backups.hpp"
#include "disk/world_guard.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace fs = std::filesystem;

fs::path world_temp_path(const fs::path& world) {
    fs::path temp = world;
    // world.json gives world.tmp, but world.tmp would give itself, so it becomes world.tmp.tmp.
    if (world.extension() == ".tmp") return temp += ".tmp";  // never the world file itself
    return temp.replace_extension("tmp");
}

fs::path world_backup_path(const fs::path& world) {
    fs::path backup = world;
    // Appended rather than swapped in: world.json gives world.json.bak.
    return backup += ".bak";
}

std::optional<LoadedWorld> load_world(const fs::path& path) {
    if (world_names_a_folder(path)) return std::nullopt;  // the world line says so
    std::string text;
    std::string fault;
    bool missing = false;
    if (read_whole_file(path, text, missing, fault)) {
        auto parsed = parse_world(text);
        if (auto* world = std::get_if<LoadedWorld>(&parsed)) return std::move(*world);
        // A parse error joins a failed read here, and both go through the warning below.
        fault = std::move(std::get<std::string>(parsed));
    } else if (missing) {
        return std::nullopt;
    }
    // Through a link the unreadable file is its target; the link stays.
    std::string ignored;
    // The .bak named in the warning lies beside this file, while the backups folder lies beside
    // the path as given.
    const fs::path file = link_target(path, ignored).value_or(path);
    std::string backups = backups_folder(path).string();
    if (!backups.ends_with('/')) backups += '/';
    console_warning("WARNING: World file " + path.string() + " unreadable (" + fault +
                    ") \u2013 starting with a fresh world; to go back to an earlier save, stop the "
                    "server and copy " +
                    world_backup_path(file).string() + " or a file from " + backups + " over " +
                    file.string() + " (\"Restoring a world\" in the README)");
    set_aside_unreadable(file);
    return std::nullopt;
}

std::string world_line(const std::optional<fs::path>& world_path, const LoadedWorld* loaded,
                       const std::string* unsaveable) {
    // A null unsaveable means that saving is expected to work; a null loaded means a fresh world,
    // whatever the cause.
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
