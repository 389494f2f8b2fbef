// The world document reader. One pass over Boost.JSON's parser events: the
// edits, which are nearly all of a large world, go straight into their maps
// with their strict checks; the other top-level values become small JsonNode
// trees for the shared record readers.
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "disk/world_file.hpp"
#include "protocol/console.hpp"
#include "protocol/json_events.hpp"
#include "protocol/seed_json.hpp"

namespace tessaly {

namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Slot says which top-level key is being read, Mode how its value is read: skip drops the events,
// tree builds a JsonNode, edits fills the maps directly.
enum class Slot : std::uint8_t { ignored, seed, time, edits, states, drops };
enum class Mode : std::uint8_t { none, skip, tree, edits };
enum class Kind : std::uint8_t { object, array, string, number, boolean, null };

Slot slot_of(std::string_view key) {
    if (key == "seed") return Slot::seed;
    if (key == "time") return Slot::time;
    if (key == "edits") return Slot::edits;
    if (key == "states") return Slot::states;
    if (key == "drops") return Slot::drops;
    return Slot::ignored;
}

// Receives the parser's events and sorts them by inner_ and mode_. For
// {"edits":{"over":{"c":[[5,1]]}}} the key "over" arrives at inner_ 1, "c" at 2, the pair's
// opening bracket at 3 and its numbers at 4. top_key sets the slot, begin picks the mode when the
// value starts, and finish_value stores a finished tree and resets the mode when inner_ is back at
// 0. Returning false with the error code set ends the parse.
class WorldHandler : public JsonEventsBase {
public:
    Edits edits;
    std::optional<JsonNode> seed, time, states, drops;

    bool on_object_begin(error_code& ec) {
        if (!top_open_) {
            top_open_ = true;  // the document's own object
            return true;
        }
        if (!begin(Kind::object, ec)) return false;
        // Inside "edits" an object may open only at depth 0, as the value itself, or at depth 1,
        // as a dimension. This check has to come before the increment.
        if (mode_ == Mode::edits && inner_ > 1) return edits_fault(ec);
        ++inner_;
        return true;
    }
    bool on_object_end(std::size_t n, error_code&) {
        if (inner_ == 0) return true;  // the document's own object
        if (mode_ == Mode::tree) nodes_.close_object(n);
        return end_container();
    }
    bool on_array_begin(error_code& ec) {
        if (!begin(Kind::array, ec)) return false;
        if (mode_ == Mode::edits) {
            // A list of pairs opens at depth 2 and a pair at depth 3; at depth 1 an object was
            // due, and deeper than 3 nothing may open. Depth 0 cannot occur here, since begin has
            // already refused an array as the value of "edits".
            if (inner_ == 1 || inner_ > 3) return edits_fault(ec);
            if (inner_ == 2) pairs_.clear();
            pair_length_ = 0;
        }
        ++inner_;
        return true;
    }
    bool on_array_end(std::size_t n, error_code& ec) {
        if (mode_ == Mode::tree) nodes_.close_array(n);
        if (mode_ == Mode::edits) {
            // The depth still counts the closing array, so 4 is a pair and 3 the chunk's list.
            // This catches pairs that are too short, such as [] or [5]; a third number is stopped
            // earlier, in edit_number.
            if (inner_ == 4 && pair_length_ != 2) return edits_fault(ec);
            if (inner_ == 3) store_pairs();
        }
        return end_container();
    }

    bool on_key(string_view s, std::size_t, error_code& ec) {
        const std::string_view key = text_.whole(s);
        if (inner_ == 0) return top_key(key, ec);
        if (mode_ == Mode::tree) {
            nodes_.key(key);
        } else if (mode_ == Mode::edits) {
            // A key given twice inside "edits" is no error: the later value wins.
            if (inner_ == 1) {
                // Clearing makes a repeated dimension replace the earlier one whole instead of
                // merging with it; the chunk branch below does the same. The pointer is used only
                // until the next key of the same level.
                dimension_ = &edits[std::string(key)];
                dimension_->clear();
            } else {
                chunk_ = &(*dimension_)[std::string(key)];
                chunk_->clear();
            }
        }
        return true;
    }

    bool on_string(string_view s, std::size_t, error_code& ec) {
        const std::string_view text = text_.whole(s);
        // begin must run first: it sets the mode that in_edits tests. For a string given as
        // "edits" itself, begin reports the fault.
        if (!begin(Kind::string, ec) || in_edits(ec)) return false;
        if (mode_ == Mode::tree) nodes_.emplace<std::string>(text);
        return end_scalar();
    }

    bool on_int64(std::int64_t i, string_view s, error_code& ec) {
        return number(number_.int64(i, s), ec);
    }
    bool on_uint64(std::uint64_t u, string_view s, error_code& ec) {
        return number(number_.uint64(u, s), ec);
    }
    bool on_double(double d, string_view s, error_code& ec) {
        return number(number_.real(d, s), ec);
    }
    bool on_bool(bool b, error_code& ec) {
        if (!begin(Kind::boolean, ec) || in_edits(ec)) return false;
        if (mode_ == Mode::tree) nodes_.emplace<bool>(b);
        return end_scalar();
    }
    bool on_null(error_code& ec) {
        if (!begin(Kind::null, ec) || in_edits(ec)) return false;
        if (mode_ == Mode::tree) nodes_.null();
        return end_scalar();
    }

private:
    // Unlike keys inside "edits", a repeated top-level key is an error, even one whose value would
    // be ignored.
    bool top_key(std::string_view key, error_code& ec) {
        if (!top_keys_.emplace(key).second)
            return stop(ec, "the key \"" + console_safe(key) + "\" is given twice");
        slot_ = slot_of(key);
        return true;
    }

    // Called by every event: at the start of a top-level value, picks how it
    // is read and checks the kinds the world file insists on.
    bool begin(Kind kind, error_code& ec) {
        if (!top_open_) return stop(ec, "a world file must hold one JSON object");
        // Only the first event of a top-level value chooses the mode; everything nested in it
        // keeps that choice.
        if (inner_ > 0) return true;
        mode_ = Mode::skip;
        // The mode stays skip, so "edits": null leaves the edits empty without a fault.
        if (kind == Kind::null || slot_ == Slot::ignored) return true;  // null counts as absent
        switch (slot_) {
            case Slot::edits:
                if (kind != Kind::object) return stop(ec, "\"edits\" must be an object");
                mode_ = Mode::edits;
                return true;
            case Slot::time:
                if (kind != Kind::number) return stop(ec, "\"time\" must be a number");
                break;
            case Slot::states:
                if (kind != Kind::object) return stop(ec, "\"states\" must be an object");
                break;
            // "seed" and "drops" may be of any kind here; parse_world sorts them out from the
            // tree.
            default:
                break;
        }
        mode_ = Mode::tree;
        return true;
    }

    // Strings, booleans and nulls have no place anywhere inside "edits".
    bool in_edits(error_code& ec) {
        if (mode_ != Mode::edits) return false;
        edits_fault(ec);
        return true;
    }

    // What was expected at the current depth inside "edits".
    bool edits_fault(error_code& ec) {
        // For example, {"edits":{"over":5}} fails at depth 1 with this message, while a bare
        // number in a chunk's list fails at depth 3 with the last one.
        if (inner_ <= 1) return stop(ec, "\"edits\" must map each dimension to an object");
        if (inner_ == 2) return stop(ec, "each chunk in \"edits\" must hold an array of pairs");
        return stop(ec, "an edit must be a [cell index, block id] pair");
    }

    bool number(const JsonNumber& n, error_code& ec) {
        // Inside "edits" first: its numbers are the bulk of a large file.
        if (mode_ == Mode::edits)
            return edit_number(n.unsigned_integer().value_or(bad_integer), ec);
        if (!begin(Kind::number, ec)) return false;
        if (mode_ == Mode::tree) nodes_.emplace<JsonNumber>(n);
        return end_scalar();
    }

    // Any number that is not a plain integer (3.0, 1e3, -0, negative) ends up
    // as one beyond every range.
    static constexpr std::uint64_t bad_integer = std::numeric_limits<std::uint64_t>::max();

    bool edit_number(std::uint64_t value, error_code& ec) {
        // Numbers belong only directly inside a pair. For [70000,12] the first call keeps 70000 in
        // cell_, and the second, with pair_length_ at 1, appends (70000, 12) to pairs_.
        if (inner_ != 4 || pair_length_ >= 2) return edits_fault(ec);
        if (pair_length_ == 0) {
            if (value > std::numeric_limits<std::uint32_t>::max())
                return stop(ec, "a cell index must be an integer 0..4294967295");
            cell_ = static_cast<std::uint32_t>(value);
        } else {
            if (value > std::numeric_limits<std::uint16_t>::max())
                return stop(ec, "a block id must be an integer 0..65535");
            pairs_.emplace_back(cell_, static_cast<std::uint16_t>(value));
        }
        ++pair_length_;
        return true;
    }

    // A chunk's list goes into its map at once, sized for it.
    void store_pairs() {
        // Runs when the list closes, so every pair in it has passed its checks. [[5,1],[5,2]]
        // leaves cell 5 with block 2.
        chunk_->reserve(chunk_->size() + pairs_.size());
        // Within one list a later pair for the same cell wins.
        for (const auto& [cell, block] : pairs_) chunk_->insert_or_assign(cell, block);
    }

    // A scalar ends a top-level value only at depth 0; inside a container the closing bracket does
    // that, through end_container.
    bool end_scalar() {
        if (inner_ == 0) finish_value();
        return true;
    }
    bool end_container() {
        if (--inner_ == 0) finish_value();
        return true;
    }

    // Only tree mode has anything to store: edits are already in their maps and skipped values
    // left nothing behind.
    void finish_value() {
        if (mode_ == Mode::tree) {
            std::optional<JsonNode>* target = nullptr;
            switch (slot_) {
                case Slot::seed:
                    target = &seed;
                    break;
                case Slot::time:
                    target = &time;
                    break;
                case Slot::states:
                    target = &states;
                    break;
                case Slot::drops:
                    target = &drops;
                    break;
                default:
                    break;
            }
            JsonNode value = nodes_.take();
            if (target) *target = std::move(value);
        }
        // Needed after "edits" above all: number tests the mode before calling begin, so a
        // leftover edits mode would make a following "time" fail as a misplaced edit.
        mode_ = Mode::none;
    }

    bool top_open_ = false;
    int inner_ = 0;  // containers open inside the current top-level value
    Slot slot_ = Slot::ignored;
    Mode mode_ = Mode::none;
    std::unordered_set<std::string> top_keys_;

    // Where the edits being read go: set by on_key and followed by store_pairs.
    std::map<std::string, ChunkEdits>* dimension_ = nullptr;
    ChunkEdits* chunk_ = nullptr;
    int pair_length_ = 0;
    std::uint32_t cell_ = 0;
    EditPairs pairs_;  // the chunk list being read

    JsonNodeStack nodes_;
};

// Unreadable items are left out without an error, and gids count only those kept: if the second of
// three is bad, the others get 0 and 1. Whatever the file holds for vx, vy, vz and pd is
// discarded.
void read_drop_array(const JsonArray& items, std::vector<DropInfo>& out) {
    for (const JsonNode& item : items) {
        auto drop = read_drop_info(item);
        if (!drop) continue;
        drop->gid = static_cast<std::uint32_t>(out.size());
        drop->vx = drop->vy = drop->vz = drop->pd = std::nullopt;
        out.push_back(std::move(*drop));
    }
}

// One element of the per-dimension form: [item, count, x, y, z, dur?].
std::optional<DropInfo> read_short_drop(const JsonNode& node, const std::string& dimension) {
    const JsonArray* entries = node.as_array();
    // Five entries are required and the sixth is optional; any beyond it are ignored.
    if (!entries || entries->size() < 5) return std::nullopt;
    std::array<std::optional<std::uint64_t>, 2> whole;
    for (std::size_t i = 0; i < 2; ++i) {
        const JsonNumber* n = (*entries)[i].as_number();
        if (!n || !(whole[i] = n->unsigned_integer())) return std::nullopt;
    }
    std::array<double, 3> position{};
    for (std::size_t i = 0; i < 3; ++i) {
        const JsonNumber* n = (*entries)[2 + i].as_number();
        if (!n) return std::nullopt;
        position[i] = n->d;
    }
    DropInfo drop;
    drop.d = dimension;
    drop.x = position[0];
    drop.y = position[1];
    drop.z = position[2];
    drop.item = static_cast<std::uint16_t>(*whole[0]);
    const auto count = static_cast<std::uint16_t>(*whole[1]);
    // A count of 0 becomes 1 and a count of 200 becomes 64.
    drop.n = count == 0 ? std::uint16_t(1) : std::min<std::uint16_t>(count, 64);
    if (entries->size() > 5) {
        // A sixth entry that is not a number leaves dur unset but does not cost the drop.
        if (const JsonNumber* dur = (*entries)[5].as_number()) drop.dur = dur->d;
    }
    return drop;
}

// Reads the three dimension names listed here and ignores other keys.
void read_drops_by_dimension(const JsonMembers& members, std::vector<DropInfo>& out) {
    // Fixed ascending byte order; of a key given twice the later one counts.
    for (const std::string dimension : {"end", "nether", "over"}) {
        const JsonArray* items = nullptr;
        for (const auto& [key, value] : members)
            if (key == dimension) items = value.as_array();
        if (!items) continue;
        for (const JsonNode& item : *items) {
            auto drop = read_short_drop(item, dimension);
            if (!drop) continue;
            // Numbering runs on across dimensions: after two drops in "end", the first in "nether"
            // gets gid 2.
            drop->gid = static_cast<std::uint32_t>(out.size());
            out.push_back(std::move(*drop));
        }
    }
}

}  // namespace

// Runs the parser over the whole text first and builds the world only if that succeeded, so a
// fault never yields a partial world. Keys that were absent or null leave their fields at the
// defaults.
std::variant<LoadedWorld, std::string> parse_world(std::string_view text) {
    json::basic_parser<WorldHandler> parser(strict_json_options(world_max_depth));
    if (auto fault = read_whole(parser, text)) return std::move(*fault);
    WorldHandler& h = parser.handler();

    LoadedWorld world;
    world.edits = std::move(h.edits);
    if (h.seed) world.seed = seed_from_json(*h.seed);
    // The pointer cannot be null: begin stops the parse when "time" is neither a number nor null,
    // and null is never stored. The same holds for "states" and as_object below.
    if (h.time) world.time = h.time->as_number()->d;
    if (h.states) {
        for (const auto& [key, value] : *h.states->as_object())
            world.states.insert_or_assign(key, json_from_node(value));
    }
    if (h.drops) {
        // "drops" comes in two forms, an array of full records or an object by dimension. Any
        // other kind matches neither test and gives no drops and no error.
        if (const JsonArray* items = h.drops->as_array()) read_drop_array(*items, world.drops);
        if (const JsonMembers* members = h.drops->as_object())
            read_drops_by_dimension(*members, world.drops);
    }
    return world;
}

}  // namespace tessaly
