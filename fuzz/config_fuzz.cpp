// Fuzzes the configuration file reader. A model of the file's rules, built on
// the JSON tree, must agree with parse_file_config on every text and on every
// value it settles; seed_from_json must agree with a model of the seed rule on
// every value in the document; a refusal must name where the fault is.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/seed_json.hpp"
#include "seed_model.hpp"

namespace {

using namespace tessaly;
using fuzz::canonical;
using fuzz::check;
using fuzz::model_seed;

// The model's reading of a file: the values as they should be settled.
struct ModelConfig {
    // An empty optional means the key was absent or null, which differs from a key that was given
    // an empty or zero value. The comparisons at the end rely on that difference.
    std::optional<std::uint16_t> port;
    // Points into the parsed tree, so the tree must outlive this struct.
    const JsonNode* seed = nullptr;
    std::optional<bool> open, upnp;
    std::optional<std::string> world;
    std::optional<std::map<std::string, std::string>> whitelist;
    std::optional<std::vector<std::string>> trusted_proxies;
    std::optional<std::uint32_t> max_players, max_players_per_address, new_names_per_address;
    std::optional<std::uint32_t> address_rate_factor, states_max_mib, partial_messages_mib;
    std::optional<std::uint32_t> relay_batch_ms;
    std::optional<bool> compression;
    std::optional<std::string> motd;
    std::optional<std::vector<std::string>> ops;
    std::optional<double> backup_every_minutes;
    std::optional<std::uint32_t> backups_kept;
    std::optional<bool> log_time, metrics;
};

// With unclear the model takes no side: the reader may accept or refuse the file, and the settled
// values are not compared.
enum class Verdict { accept, refuse, unclear };

// Settles the whitelist as a map from name to password. An empty object is accepted and leaves an
// empty map, not an absent one.
Verdict model_whitelist(const JsonNode& v, ModelConfig& out) {
    const JsonMembers* members = v.as_object();
    if (!members) return Verdict::refuse;
    Verdict verdict = Verdict::accept;
    auto& names = out.whitelist.emplace();
    for (const auto& [name, password] : *members) {
        if (password.is_null()) {
            // A null entry may count as absent, like a null key at the top.
            verdict = Verdict::unclear;
        } else if (const std::string* p = password.as_string()) {
            // A repeated name overwrites the earlier entry, so the last password stands.
            names[name] = *p;
        } else {
            // Refusal outranks a null seen earlier: {"a":null,"b":5} is refused, not unclear. This
            // is why the null branch does not return.
            return Verdict::refuse;
        }
    }
    return verdict;
}

// Judges one non-null value by its key's rule and stores it in out. The ops and whitelist branches
// fill their field while still checking, so after a refusal out may be partly filled and must not
// be used.
Verdict model_key(std::string_view key, const JsonNode& v, ModelConfig& out) {
    if (key == "port") {
        const JsonNumber* n = v.as_number();
        if (!n || !n->integral()) return Verdict::refuse;
        // A port written as -0 equals zero but carries a minus sign; the model leaves open whether
        // that counts as a valid port.
        if (n->minus && n->form == JsonNumber::Form::int64 && n->i == 0) return Verdict::unclear;
        auto u = n->unsigned_integer();
        // Port 0 passes and 65536 is refused, so the cast below cannot cut the value.
        if (!u || *u > 65535) return Verdict::refuse;
        out.port = static_cast<std::uint16_t>(*u);
    } else if (key == "seed") {
        // No value is refused here, whatever its type. The seed rule itself is tested by
        // check_seeds, apart from the file's verdict.
        out.seed = &v;
    } else if (key == "open" || key == "upnp" || key == "log_time" || key == "metrics") {
        if (!v.as_bool()) return Verdict::refuse;
        // The conditional yields the field itself, not a copy, so the assignment through flag
        // reaches out. The last arm catches what the others do not name: a key added to the
        // condition above without an arm of its own would be written to metrics.
        auto& flag = key == "open"       ? out.open
                     : key == "upnp"     ? out.upnp
                     : key == "log_time" ? out.log_time
                                         : out.metrics;
        flag = *v.as_bool();
    } else if (key == "world" || key == "motd") {
        if (!v.as_string()) return Verdict::refuse;
        (key == "world" ? out.world : out.motd) = *v.as_string();
    } else if (key == "compression") {
        if (!v.as_bool()) return Verdict::refuse;
        out.compression = *v.as_bool();
    } else if (key == "ops") {
        const JsonArray* entries = v.as_array();
        if (!entries) return Verdict::refuse;
        // Created before the loop so that an empty list counts as given. Order and repeated names
        // are kept.
        auto& names = out.ops.emplace();
        for (const JsonNode& entry : *entries) {
            if (!entry.as_string()) return Verdict::refuse;
            names.push_back(*entry.as_string());
        }
    } else if (key == "partial_messages_mib" || key == "relay_batch_ms") {
        // From 16 MiB to a TiB; from 0 (off) to a second.
        const bool mib = key == "partial_messages_mib";
        const JsonNumber* n = v.as_number();
        const auto u = n ? n->unsigned_integer() : std::nullopt;
        // A value that is no number leaves u empty and is refused by the same test. For
        // partial_messages_mib 16 and 1048576 pass while 15 fails; for relay_batch_ms 0 and 1000
        // pass while 1001 fails.
        if (!u || *u > (mib ? 1048576u : 1000u) || (mib && *u < 16)) return Verdict::refuse;
        (mib ? out.partial_messages_mib : out.relay_batch_ms) = static_cast<std::uint32_t>(*u);
    } else if (key == "max_players") {
        const JsonNumber* n = v.as_number();
        const auto u = n ? n->unsigned_integer() : std::nullopt;
        // The bound is tested before the value is narrowed: 4294967296 would otherwise turn into
        // 0.
        if (!u || *u > UINT32_MAX) return Verdict::refuse;
        out.max_players = static_cast<std::uint32_t>(*u);
    } else if (key == "max_players_per_address" || key == "new_names_per_address" ||
               key == "address_rate_factor" || key == "states_max_mib") {
        // Counts: from 0 (no limit), or from 1 up to a bound of their own.
        const bool positive = key == "address_rate_factor" || key == "states_max_mib";
        // The bounds work out to 1 to 1000 for address_rate_factor, 1 to 1048576 for
        // states_max_mib, and 0 to 4294967295 for the two per-address counts.
        const std::uint64_t most = key == "address_rate_factor" ? 1000
                                   : key == "states_max_mib"    ? 1048576
                                                                : UINT32_MAX;
        const JsonNumber* n = v.as_number();
        const auto u = n ? n->unsigned_integer() : std::nullopt;
        if (!u || *u > most || (positive && *u == 0)) return Verdict::refuse;
        auto& field = key == "max_players_per_address" ? out.max_players_per_address
                      : key == "new_names_per_address" ? out.new_names_per_address
                      : key == "address_rate_factor"   ? out.address_rate_factor
                                                       : out.states_max_mib;
        field = static_cast<std::uint32_t>(*u);
    } else if (key == "backups_kept") {
        const JsonNumber* n = v.as_number();
        const auto u = n ? n->unsigned_integer() : std::nullopt;
        // Zero is accepted here, unlike in the counts that must be positive.
        if (!u || *u > 100000) return Verdict::refuse;
        out.backups_kept = static_cast<std::uint32_t>(*u);
    } else if (key == "backup_every_minutes") {
        // Off, or a period from 0.01 minutes to a year.
        const JsonNumber* n = v.as_number();
        // The test uses the value as a double, so fractions are allowed: 0, 0.01 and 525600 (365
        // days of 1440 minutes) pass, while 0.005 and -1 are refused.
        if (!n || !(n->d == 0 || (n->d >= 0.01 && n->d <= 525600))) return Verdict::refuse;
        out.backup_every_minutes = n->d;
    } else if (key == "trusted_proxies") {
        const JsonArray* entries = v.as_array();
        // A list with a non-string entry is refused outright; only a non-empty list made up wholly
        // of strings is unclear.
        if (!entries) return Verdict::refuse;
        for (const JsonNode& entry : *entries)
            if (!entry.as_string()) return Verdict::refuse;
        // Which texts are addresses is the address parser's to say, not the model's.
        if (!entries->empty()) return Verdict::unclear;
        // Only the empty list gets this far, and it must show up as given but empty.
        out.trusted_proxies.emplace();
    } else {
        // Any key not named above is read as a whitelist, so a new key in model's list needs a
        // branch of its own here.
        return model_whitelist(v, out);
    }
    return Verdict::accept;
}

// Gives the verdict on a whole file. It looks up the known keys instead of walking the members, so
// an unknown key has no influence and the reader is expected to accept it. A refusal outranks
// unclear, and unclear outranks accept.
Verdict model(const JsonNode& root, ModelConfig& out) {
    const JsonMembers* members = root.as_object();
    if (!members) return Verdict::refuse;
    // The size must match the list exactly. A spare slot would hold an empty key, and a member
    // named "" would then be judged as a whitelist.
    constexpr std::array<std::string_view, 21> keys = {"port",
                                                       "seed",
                                                       "open",
                                                       "upnp",
                                                       "world",
                                                       "whitelist",
                                                       "trusted_proxies",
                                                       "max_players",
                                                       "backups_kept",
                                                       "backup_every_minutes",
                                                       "log_time",
                                                       "metrics",
                                                       "max_players_per_address",
                                                       "new_names_per_address",
                                                       "address_rate_factor",
                                                       "states_max_mib",
                                                       "partial_messages_mib",
                                                       "compression",
                                                       "relay_batch_ms",
                                                       "motd",
                                                       "ops"};
    Verdict verdict = Verdict::accept;
    for (std::string_view key : keys) {
        const JsonNode* value = nullptr;
        for (const auto& member : *members) {
            if (member.first != key) continue;
            // A known key given twice is refused even if one of the two is null, because nulls are
            // only skipped after this loop.
            if (value) return Verdict::refuse;
            value = &member.second;
        }
        if (!value || value->is_null()) continue;
        Verdict v = model_key(key, *value, out);
        if (v == Verdict::refuse) return v;
        // The loop goes on after an unclear key, since a later one may still be refused, and a
        // later accept does not clear the doubt.
        if (v == Verdict::unclear) verdict = v;
    }
    return verdict;
}

// Compares seed_from_json with the model on the first values of the tree.
void check_seeds(const JsonNode& node, std::size_t& budget, std::string_view input) {
    // The budget is shared by reference across the whole recursion, so it bounds the total number
    // of nodes visited, containers included, and with it the depth.
    if (budget == 0) return;
    --budget;
    std::optional<std::uint32_t> got;
    try {
        got = seed_from_json(node);
    } catch (...) {
        fuzz::fail("seed_from_json threw", input);
    }
    // Both sides are optionals, so they must also agree on which values are no seed at all.
    check(got == model_seed(node),
          "seed_from_json differs from the seed rule for " + canonical(node), input);
    if (const auto* items = node.as_array())
        for (const auto& item : *items) check_seeds(item, budget, input);
    if (const auto* members = node.as_object())
        for (const auto& member : *members) check_seeds(member.second, budget, input);
}

}  // namespace

// Runs the reader and the model separately on the same input and compares the outcomes. They must
// both refuse, or both accept with equal fields, unless the model is unclear. Exceptions from the
// reader count as failures, since a refusal has to arrive as the string in its result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::variant<FileConfig, std::string> result;
    try {
        result = parse_file_config(input);
    } catch (...) {
        fuzz::fail("parse_file_config threw", input);
    }
    auto tree = parse_json(input);
    // root points into tree, and m.seed will too, so tree has to stay unchanged until the last
    // comparison.
    const JsonNode* root = std::get_if<JsonNode>(&tree);
    if (root) {
        // Seeds are checked in every document that parses, even one the configuration rules
        // refuse, such as a bare array of numbers.
        std::size_t budget = 256;
        check_seeds(*root, budget, input);
    }

    ModelConfig m;
    // A text that parse_json rejects must be refused by the reader too, which ties both to the
    // same JSON syntax.
    const Verdict expected = root ? model(*root, m) : Verdict::refuse;
    const FileConfig* file = std::get_if<FileConfig>(&result);
    if (!file) {
        const std::string& what = std::get<std::string>(result);
        // Only a clear accept contradicts a refusal. The position check that follows applies to
        // every refusal, unclear ones included.
        check(expected != Verdict::accept, "refused a file the rules accept: " + what, input);
        check(what.find("line ") != std::string::npos && what.find("column ") != std::string::npos,
              "a refusal without line and column: " + what, input);
        return 0;
    }
    check(expected != Verdict::refuse, "accepted a file the rules refuse", input);
    // The model may lack values the reader settled: a trusted_proxies list with entries leaves
    // m.trusted_proxies empty, so comparing would report a false difference.
    if (expected == Verdict::unclear) return 0;

    // Each comparison covers presence as well as value: two empty optionals are equal, an empty
    // one and a set one are not.
    check(file->port == m.port, "port differs", input);
    check(file->open == m.open, "open differs", input);
    check(file->upnp == m.upnp, "upnp differs", input);
    check(file->world == m.world, "world differs", input);
    check(file->whitelist == m.whitelist, "whitelist differs", input);
    check(file->trusted_proxies == m.trusted_proxies, "trusted_proxies differs", input);
    check(file->max_players == m.max_players, "max_players differs", input);
    check(file->backups_kept == m.backups_kept, "backups_kept differs", input);
    // The doubles are compared exactly, with no tolerance for rounding.
    check(file->backup_every_minutes == m.backup_every_minutes, "backup_every_minutes differs",
          input);
    check(file->log_time == m.log_time, "log_time differs", input);
    check(file->max_players_per_address == m.max_players_per_address,
          "max_players_per_address differs", input);
    check(file->new_names_per_address == m.new_names_per_address, "new_names_per_address differs",
          input);
    check(file->address_rate_factor == m.address_rate_factor, "address_rate_factor differs", input);
    check(file->states_max_mib == m.states_max_mib, "states_max_mib differs", input);
    check(file->metrics == m.metrics, "metrics differs", input);
    check(file->partial_messages_mib == m.partial_messages_mib, "partial_messages_mib differs",
          input);
    check(file->compression == m.compression, "compression differs", input);
    check(file->relay_batch_ms == m.relay_batch_ms, "relay_batch_ms differs", input);
    check(file->motd == m.motd, "motd differs", input);
    check(file->ops == m.ops, "ops differs", input);
    // Presence comes first because the value comparison dereferences file->seed whenever the model
    // has a seed.
    check(file->seed.has_value() == (m.seed != nullptr), "seed presence differs", input);
    if (m.seed) check(canonical(*file->seed) == canonical(*m.seed), "seed value differs", input);
    return 0;
}
