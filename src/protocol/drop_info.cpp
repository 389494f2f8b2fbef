/*
 * Writes a drop as JSON members and reads one back from an object node. write_drop_members emits
 * only keys and values, so the caller opens and closes the object around them. read_drop_info
 * first notes where the value of each known key is, then converts the values; a missing required
 * key or a value of the wrong kind gives nullopt, while unknown keys are ignored.
 */
#include <array>
#include <string_view>

#include "protocol/json_writer.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/value_kinds.hpp"

namespace tessaly {

void write_drop_members(JsonWriter& out, const DropInfo& drop) {
    out.key("gid");
    out.unsigned_integer(drop.gid);
    out.key("d");
    out.string(drop.d);
    out.key("x");
    out.number(drop.x);
    out.key("y");
    out.number(drop.y);
    out.key("z");
    out.number(drop.z);
    out.key("item");
    out.unsigned_integer(drop.item);
    out.key("n");
    out.unsigned_integer(drop.n);
    const std::pair<std::string_view, const std::optional<double>*> optional[] = {
        {"dur", &drop.dur}, {"vx", &drop.vx}, {"vy", &drop.vy}, {"vz", &drop.vz}, {"pd", &drop.pd}};
    for (const auto& [key, value] : optional) {
        // An empty optional is left out altogether, not written as null.
        if (!*value) continue;
        out.key(key);
        out.number(**value);
    }
}

namespace {

// The drop's keys, required ones first.
constexpr std::array<std::string_view, 12> drop_keys = {"gid", "d",   "x",  "y",  "z",  "item",
                                                        "n",   "dur", "vx", "vy", "vz", "pd"};

// Absent and null both mean none; false for a value of another kind.
bool read_optional(const JsonNode* node, std::optional<double>& out) {
    if (!node || node->is_null()) return true;
    out = read_f64(*node);
    return out.has_value();
}

}  // namespace

std::optional<DropInfo> read_drop_info(const JsonNode& node) {
    const JsonMembers* members = node.as_object();
    if (!members) return std::nullopt;
    // The last occurrence of each key is the one that counts.
    std::array<const JsonNode*, drop_keys.size()> found{};
    for (const auto& [key, value] : *members)
        for (std::size_t i = 0; i < drop_keys.size(); ++i)
            if (key == drop_keys[i]) found[i] = &value;
    // Indexes 0 to 6, "gid" to "n", are the required keys, in the order of drop_keys. After this
    // check found[0] to found[6] can be dereferenced; the later ones may still be null.
    for (std::size_t i = 0; i < 7; ++i)
        if (!found[i]) return std::nullopt;

    const auto gid = read_u32(*found[0]);
    const std::string* d = found[1]->as_string();
    const auto x = read_f64(*found[2]);
    const auto y = read_f64(*found[3]);
    const auto z = read_f64(*found[4]);
    const auto item = read_u16(*found[5]);
    const auto n = read_u16(*found[6]);
    // Tests whether each value was read, not what it is, so a zero passes.
    if (!gid || !d || !x || !y || !z || !item || !n) return std::nullopt;

    DropInfo drop;
    drop.gid = *gid;
    drop.d = *d;
    drop.x = *x;
    drop.y = *y;
    drop.z = *z;
    drop.item = *item;
    drop.n = *n;
    // An absent or null value leaves the new drop's member untouched.
    if (!read_optional(found[7], drop.dur) || !read_optional(found[8], drop.vx) ||
        !read_optional(found[9], drop.vy) || !read_optional(found[10], drop.vz) ||
        !read_optional(found[11], drop.pd))
        return std::nullopt;
    return drop;
}

}  // namespace tessaly
