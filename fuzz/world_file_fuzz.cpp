// Fuzzes the world file reader. A model of the file's rules, built on the JSON
// tree, must agree with parse_world on every text and on everything it loads;
// a loaded world written back by world_document must load again to the same
// document, whose objects keep their keys in ascending order at every depth.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "disk/world_file.hpp"
#include "fuzz_check.hpp"
#include "game/hub.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/json_value.hpp"
#include "seed_model.hpp"

namespace {

using namespace tessaly;
using fuzz::check;

// A three-way answer, because the rules leave some inputs open. An accept or a refuse binds
// parse_world to the same answer; an unclear lets it go either way, and the loaded values are then
// not compared with the model's.
enum class Verdict { accept, refuse, unclear };

// Refuse outranks unclear, which outranks accept. The enumerators are not declared in that order,
// so a plain maximum of their values would rank unclear above refuse.
Verdict worst(Verdict a, Verdict b) {
    if (a == Verdict::refuse || b == Verdict::refuse) return Verdict::refuse;
    if (a == Verdict::unclear || b == Verdict::unclear) return Verdict::unclear;
    return Verdict::accept;
}

// An integer of zero carries no sign of its own, so the separate minus flag is what tells -0 from
// 0.
bool minus_zero(const JsonNumber& n) {
    return n.minus && n.form == JsonNumber::Form::int64 && n.i == 0;
}

// A JSON integer 0..max; -0 is left open by the rules.
Verdict unsigned_in(const JsonNode& v, std::uint64_t max, std::uint64_t& out) {
    const JsonNumber* n = v.as_number();
    if (!n || !n->integral()) return Verdict::refuse;
    // This comes before the range test so that -0 ends as unclear, whatever unsigned_integer makes
    // of it. Unless the verdict is accept, `out` keeps the caller's value, which is why callers
    // start theirs at zero.
    if (minus_zero(*n)) return Verdict::unclear;
    auto u = n->unsigned_integer();
    if (!u || *u > max) return Verdict::refuse;
    out = *u;
    return Verdict::accept;
}

using ModelEdits =
    std::map<std::string, std::map<std::string, std::map<std::uint32_t, std::uint16_t>>>;

// What the model expects to be loaded. An absent or null "seed" or "time" leaves its optional
// unset. After a refuse or an unclear the contents may be partial and must not be compared.
struct ModelWorld {
    std::optional<std::uint32_t> seed;
    std::optional<double> time;
    ModelEdits edits;
    std::map<std::string, Json> states;
    std::vector<DropInfo> drops;
};

// Reads an array of [cell, block] pairs. A cell named twice keeps its last block: [[5,1],[5,2]]
// gives {5: 2}. One malformed pair refuses the whole list.
Verdict model_pairs(const JsonNode& v, std::map<std::uint32_t, std::uint16_t>& out) {
    const JsonArray* pairs = v.as_array();
    if (!pairs) return Verdict::refuse;
    Verdict verdict = Verdict::accept;
    for (const auto& pair : *pairs) {
        const JsonArray* p = pair.as_array();
        if (!p || p->size() != 2) return Verdict::refuse;
        std::uint64_t cell = 0, block = 0;
        verdict = worst(verdict, unsigned_in((*p)[0], 0xffffffffu, cell));
        verdict = worst(verdict, unsigned_in((*p)[1], 0xffffu, block));
        // Returning here keeps an out-of-range number from being stored. An unclear one is still
        // stored, as the zero it started from, which is harmless because an unclear world is not
        // compared.
        if (verdict == Verdict::refuse) return verdict;
        out[std::uint32_t(cell)] = std::uint16_t(block);
    }
    return verdict;
}

// Dimension -> chunk -> pairs; a repeated key's later value replaces the earlier.
Verdict model_edits(const JsonNode& v, ModelEdits& out) {
    const JsonMembers* dims = v.as_object();
    if (!dims) return Verdict::refuse;
    Verdict verdict = Verdict::accept;
    for (const auto& [dim, chunks_node] : *dims) {
        // A null inside "edits" may count as absent, like a null key at the top.
        if (chunks_node.is_null()) verdict = Verdict::unclear;
        const JsonMembers* chunks = chunks_node.as_object();
        if (!chunks && !chunks_node.is_null()) return Verdict::refuse;
        auto& into = out[dim];
        // For a repeated dimension, `out[dim]` is the map filled the first time. Without the
        // clear, the chunks of both occurrences would merge instead of the later one replacing the
        // earlier; the clear of `cells` does the same one level down.
        into.clear();
        // A null dimension runs this loop over an empty list, so it leaves an empty entry that
        // pruned() removes before the comparison.
        for (const auto& [chunk, pairs] : chunks ? *chunks : JsonMembers{}) {
            // Plain assignment cannot hide a refuse here, since each refuse returns at once and
            // `verdict` is at worst unclear by now.
            if (pairs.is_null()) verdict = Verdict::unclear;
            auto& cells = into[chunk];
            cells.clear();
            if (!pairs.is_null()) verdict = worst(verdict, model_pairs(pairs, cells));
            if (verdict == Verdict::refuse) return verdict;
        }
    }
    return verdict;
}

// Any JSON value may be a state, so only a non-object container is refused. Assigning through the
// name makes the later of two equal names win.
Verdict model_states(const JsonNode& v, std::map<std::string, Json>& out) {
    const JsonMembers* names = v.as_object();
    if (!names) return Verdict::refuse;
    Verdict verdict = Verdict::accept;
    for (const auto& [name, state] : *names) {
        if (state.is_null()) verdict = Verdict::unclear;  // a null state may count as absent
        out[name] = json_from_node(state);
    }
    return verdict;
}

// One element of the "drops" array; later occurrences of a key win.
Verdict model_drop(const JsonNode& v, DropInfo& out) {
    const JsonMembers* members = v.as_object();
    if (!members) return Verdict::refuse;
    // Holds views and pointers into the parsed tree, so it costs no copies but is valid only while
    // `v` lives.
    std::map<std::string_view, const JsonNode*> last;
    for (const auto& [key, value] : *members) last[key] = &value;
    auto get = [&](std::string_view key) {
        auto it = last.find(key);
        return it == last.end() ? nullptr : it->second;
    };
    Verdict verdict = Verdict::accept;
    std::uint64_t gid = 0, item = 0, n = 0;
    struct Integer {
        std::string_view key;
        std::uint64_t max;
        std::uint64_t* into;
    };
    // All three are required, and a null is refused as not being a number. The gid is only checked
    // for its range: it is not copied to `out`, because model_drops numbers the drops afresh.
    for (const Integer& i : {Integer{"gid", 0xffffffffu, &gid}, Integer{"item", 0xffffu, &item},
                             Integer{"n", 0xffffu, &n}}) {
        const JsonNode* node = get(i.key);
        if (!node) return Verdict::refuse;
        verdict = worst(verdict, unsigned_in(*node, i.max, *i.into));
    }
    const JsonNode* d = get("d");
    if (!d || !d->as_string()) return Verdict::refuse;
    const std::string_view coords[] = {"x", "y", "z"};
    double* into[] = {&out.x, &out.y, &out.z};
    for (int i = 0; i < 3; ++i) {
        const JsonNode* node = get(coords[i]);
        if (!node || !node->as_number()) return Verdict::refuse;
        *into[i] = node->as_number()->d;
    }
    // These may be absent or null, but any other non-number refuses the drop. Only "dur" is kept
    // afterwards; the rest are checked for type alone.
    for (std::string_view key : {"dur", "vx", "vy", "vz", "pd"}) {
        const JsonNode* node = get(key);
        if (node && !node->is_null() && !node->as_number()) return Verdict::refuse;
    }
    const JsonNode* dur = get("dur");
    if (dur && dur->as_number()) out.dur = dur->as_number()->d;
    out.d = *d->as_string();
    out.item = std::uint16_t(item);
    out.n = std::uint16_t(n);
    return verdict;
}

// [item, count, x, y, z, dur?] under a dimension key.
Verdict model_short_drop(const std::string& dim, const JsonNode& v, DropInfo& out) {
    const JsonArray* e = v.as_array();
    if (!e || e->size() < 5) return Verdict::refuse;
    std::uint64_t item = 0, count = 0;
    Verdict verdict = worst(unsigned_in((*e)[0], ~std::uint64_t(0), item),
                            unsigned_in((*e)[1], ~std::uint64_t(0), count));
    double* coords[] = {&out.x, &out.y, &out.z};
    for (int i = 0; i < 3; ++i) {
        const JsonNumber* n = (*e)[2 + i].as_number();
        if (!n) return Verdict::refuse;
        *coords[i] = n->d;
    }
    if (e->size() > 5 && (*e)[5].as_number()) out.dur = (*e)[5].as_number()->d;
    out.d = dim;
    out.item = std::uint16_t(item);
    // The count is cut to 16 bits before it is clamped to 1..64, and the order matters: 65536
    // becomes 0 and then 1, while 65636 becomes 100 and then 64. Clamping first would give 64 for
    // both.
    const auto c16 = std::uint16_t(count);
    out.n = c16 == 0 ? 1 : std::min<std::uint16_t>(c16, 64);
    return verdict;
}

// A bad element costs only itself, not the world: a refused drop is skipped without touching the
// verdict. A value that is neither array nor object means no drops and is still accepted.
Verdict model_drops(const JsonNode& v, std::vector<DropInfo>& out) {
    Verdict verdict = Verdict::accept;
    auto take = [&](Verdict v, DropInfo& drop) {
        if (v == Verdict::unclear) verdict = v;
        if (v != Verdict::accept) return;
        // The gid is the position among the drops kept so far, so skipped ones leave no gap: good,
        // bad, good gives gids 0 and 1.
        drop.gid = std::uint32_t(out.size());
        out.push_back(drop);
    };
    if (const JsonArray* items = v.as_array()) {
        for (const auto& item : *items) {
            DropInfo drop;
            take(model_drop(item, drop), drop);
        }
        return verdict;
    }
    const JsonMembers* dims = v.as_object();
    if (!dims) return verdict;
    // Dimensions are taken in this fixed order, whatever their order in the document, so the
    // numbering runs through "end" first. Other keys are ignored.
    for (std::string dim : {"end", "nether", "over"}) {
        const JsonNode* list = nullptr;
        for (const auto& [key, value] : *dims) {
            if (key != dim) continue;
            if (list) verdict = Verdict::unclear;  // which of two equal keys counts is open
            list = &value;
        }
        if (!list || !list->as_array()) continue;
        for (const auto& element : *list->as_array()) {
            DropInfo drop;
            take(model_short_drop(dim, element, drop), drop);
        }
    }
    return verdict;
}

Verdict model(const JsonNode& root, ModelWorld& out) {
    const JsonMembers* members = root.as_object();
    if (!members) return Verdict::refuse;
    Verdict verdict = Verdict::accept;
    std::set<std::string_view> seen;
    // Repeats are looked for before any value is read, so a repeated own key refuses the world
    // even when one of its values is null.
    for (const auto& member : *members) {
        if (seen.insert(member.first).second) continue;
        static const std::set<std::string_view> own = {"seed", "time", "edits", "states", "drops"};
        // A repeated key the reader does not use may or may not count.
        verdict = worst(verdict, own.contains(member.first) ? Verdict::refuse : Verdict::unclear);
    }
    for (const auto& [key, value] : *members) {
        if (value.is_null()) continue;
        if (key == "seed") {
            // The seed cannot refuse a world: a value that model_seed finds no seed in just leaves
            // it unset.
            out.seed = fuzz::model_seed(value);
        } else if (key == "time") {
            if (!value.as_number()) return Verdict::refuse;
            out.time = value.as_number()->d;
        } else if (key == "edits") {
            verdict = worst(verdict, model_edits(value, out.edits));
        } else if (key == "states") {
            verdict = worst(verdict, model_states(value, out.states));
        } else if (key == "drops") {
            verdict = worst(verdict, model_drops(value, out.drops));
        }
        if (verdict == Verdict::refuse) return verdict;
    }
    return verdict;
}

// Edits as plain sorted maps, without empty chunks or dimensions.
ModelEdits sorted(const Edits& edits) {
    ModelEdits out;
    for (const auto& [dim, chunks] : edits)
        for (const auto& [chunk, cells] : chunks)
            for (const auto& [cell, block] : cells) out[dim][chunk][cell] = block;
    return out;
}

// Empty chunks go first, so that a dimension holding nothing else is then empty too and goes with
// them. The model keeps such entries, while sorted() never creates them.
ModelEdits pruned(ModelEdits edits) {
    for (auto dim = edits.begin(); dim != edits.end();) {
        std::erase_if(dim->second, [](const auto& chunk) { return chunk.second.empty(); });
        dim = dim->second.empty() ? edits.erase(dim) : std::next(dim);
    }
    return edits;
}

bool finite(const Json& v) {
    if (const double* d = std::get_if<double>(&v.v)) return std::isfinite(*d);
    if (const auto* items = std::get_if<Json::Array>(&v.v)) {
        for (const auto& item : *items)
            if (!finite(item)) return false;
    }
    if (const auto* members = std::get_if<Json::Object>(&v.v)) {
        for (const auto& member : *members)
            if (!finite(member.second)) return false;
    }
    return true;
}

// True when writing the world loses nothing: every number it holds is finite.
bool finite(const LoadedWorld& w) {
    if (w.time && !std::isfinite(*w.time)) return false;
    for (const auto& d : w.drops) {
        if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z)) return false;
        if (d.dur && !std::isfinite(*d.dur)) return false;
    }
    for (const auto& state : w.states)
        if (!finite(state.second)) return false;
    return true;
}

// The comparison is strict, so two equal keys side by side fail as well as a pair out of order.
bool keys_ascending(const JsonNode& node) {
    if (const auto* items = node.as_array()) {
        for (const auto& item : *items)
            if (!keys_ascending(item)) return false;
    }
    if (const auto* members = node.as_object()) {
        for (std::size_t i = 0; i < members->size(); ++i) {
            if (i > 0 && !((*members)[i - 1].first < (*members)[i].first)) return false;
            if (!keys_ascending((*members)[i].second)) return false;
        }
    }
    return true;
}

std::variant<LoadedWorld, std::string> parse(std::string_view text, std::string_view input) {
    try {
        return parse_world(text);
    } catch (...) {
        fuzz::fail("parse_world threw", input);
    }
}

// The document a hub holding `world` writes; the hub's own seed is 1.
std::string document_of(LoadedWorld world, std::string_view input) {
    try {
        // Each call builds a fresh hub from the same arguments, so nothing carries over from one
        // written document to the next.
        Hub hub({}, true, 1);
        hub.install_world(std::move(world));
        return world_document(hub.world_snapshot());
    } catch (...) {
        fuzz::fail("installing or writing the world threw", input);
    }
}

// Loads a document the server wrote, and writes it again.
std::string reload(const std::string& document, std::string_view input) {
    // This tree serves only the key order, which a LoadedWorld could not show; the loading below
    // starts again from the text.
    auto tree = parse_json(document);
    const JsonNode* root = std::get_if<JsonNode>(&tree);
    check(root && keys_ascending(*root),
          "the written world is not JSON with ascending keys: " + document, input);
    auto again = parse(document, input);
    auto* world = std::get_if<LoadedWorld>(&again);
    check(world, "the written world does not load again: " + document, input);
    return document_of(std::move(*world), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto result = parse(input, input);
    auto tree = parse_json(input);
    const JsonNode* root = std::get_if<JsonNode>(&tree);

    ModelWorld m;
    // Text that is not JSON at all must be refused too.
    const Verdict expected = root ? model(*root, m) : Verdict::refuse;
    auto* world = std::get_if<LoadedWorld>(&result);
    if (!world) {
        const std::string& what = std::get<std::string>(result);
        check(expected != Verdict::accept, "refused a world the rules accept: " + what, input);
        check(what.find("line ") != std::string::npos && what.find("column ") != std::string::npos,
              "a refusal without line and column: " + what, input);
        return 0;
    }
    check(expected != Verdict::refuse, "accepted a world the rules refuse", input);
    if (expected == Verdict::accept) {
        check(world->seed == m.seed, "seed differs", input);
        // NaN is unequal to itself, so two NaN times need their own case to count as agreeing.
        check(world->time == m.time ||
                  (world->time && m.time && std::isnan(*world->time) && std::isnan(*m.time)),
              "time differs", input);
        check(pruned(sorted(world->edits)) == pruned(m.edits), "edits differ", input);
        check(world->states == m.states, "states differ", input);
        check(world->drops == m.drops, "drops differ", input);
    }

    // Writing loses non-finite numbers once (they become null); after that the
    // document must be a fixed point.
    const bool lossless = finite(*world);
    const std::string first = document_of(std::move(*world), input);
    const std::string second = reload(first, input);
    if (lossless) {
        check(second == first, "a written world reads back differently:\n" + first + "\n" + second,
              input);
    } else {
        // The first reload may still change things: a drop whose x was written as null is refused
        // by the model's rules and disappears. So the second and third documents are compared, not
        // the first and second.
        check(reload(second, input) == second,
              "a rewritten world reads back differently: " + second, input);
    }
    return 0;
}
