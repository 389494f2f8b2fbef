/*
 * Turns the text of one client message into a ClientMsg or a DecodeError. A compact position
 * message is taken by a direct reader; other text is parsed into a tree, whose tag picks a row of
 * a table built at compile time. That row's decoder, for an object or an array, follows the Schema
 * of the message type, which gives the keys, which of them must appear, and how each value is
 * read. Both decoders mark the fields they read in a bit set and finish by looking for missing
 * ones.
 */
#include "protocol/client_msg.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/compact_pos.hpp"
#include "protocol/value_kinds.hpp"

namespace tessaly {

namespace {

using namespace client;

// One field's value kind, chosen by the member's type. Strings are moved out
// of the tree, which the decoder owns.
bool read_value(JsonNode& node, std::string& out) {
    auto* s = std::get_if<std::string>(&node.v);
    if (!s) return false;
    out = std::move(*s);
    return true;
}
bool read_value(JsonNode& node, double& out) {
    const auto d = read_f64(node);
    if (d) out = *d;
    return d.has_value();
}
// Null counts as given and means none; a value read_f64 refuses also leaves `out` empty, but fails
// the read.
bool read_value(JsonNode& node, std::optional<double>& out) {
    if (node.is_null()) {
        out.reset();
        return true;
    }
    out = read_f64(node);
    return out.has_value();
}
bool read_value(JsonNode& node, std::int32_t& out) {
    const auto i = read_i32(node);
    if (i) out = *i;
    return i.has_value();
}
bool read_value(JsonNode& node, std::uint32_t& out) {
    const auto u = read_u32(node);
    if (u) out = *u;
    return u.has_value();
}
bool read_value(JsonNode& node, std::uint16_t& out) {
    const auto u = read_u16(node);
    if (u) out = *u;
    return u.has_value();
}
bool read_value(JsonNode& node, bool& out) {
    const bool* b = node.as_bool();
    if (b) out = *b;
    return b != nullptr;
}
// Takes a value of whatever kind, null included, so the read does not fail.
bool read_value(JsonNode& node, Json& out) {
    out = json_from_node(node);
    return true;
}

// Declared without a body because only its return type is used: &Join::name deduces M as Join, so
// req and opt need just the member pointer.
template <class M, class T>
M owner_of(T M::*);
template <auto P>
using Owner = decltype(owner_of(P));

template <class M>
struct Field {
    std::string_view key;
    bool required;
    bool (*read)(M&, JsonNode&);
};

template <auto P>
bool read_member(Owner<P>& msg, JsonNode& node) {
    return read_value(node, msg.*P);
}
template <auto P>
constexpr Field<Owner<P>> req(std::string_view key) {
    return {key, true, &read_member<P>};
}
// Absent means the member's default: "" for pass, false for r, none for numbers.
template <auto P>
constexpr Field<Owner<P>> opt(std::string_view key) {
    return {key, false, &read_member<P>};
}

// Each kind's tag and fields in declaration order (the positional form's order).
template <class M>
struct Schema;
template <>
struct Schema<Join> {
    static constexpr std::string_view tag = "join";
    static constexpr std::array fields{req<&Join::name>("name"), opt<&Join::pass>("pass")};
};
template <>
struct Schema<Pos> {
    static constexpr std::string_view tag = "pos";
    static constexpr std::array fields{req<&Pos::d>("d"), req<&Pos::x>("x"),   req<&Pos::y>("y"),
                                       req<&Pos::z>("z"), req<&Pos::yw>("yw"), req<&Pos::pt>("pt")};
};
template <>
struct Schema<Set> {
    static constexpr std::string_view tag = "set";
    static constexpr std::array fields{req<&Set::d>("d"), req<&Set::x>("x"), req<&Set::y>("y"),
                                       req<&Set::z>("z"), req<&Set::id>("id")};
};
template <>
struct Schema<Chat> {
    static constexpr std::string_view tag = "chat";
    static constexpr std::array fields{req<&Chat::msg>("msg")};
};
template <>
struct Schema<State> {
    static constexpr std::string_view tag = "state";
    // text_size is left out: a "text_size" key in the object is skipped as unknown, and the member
    // stays 0.
    static constexpr std::array fields{req<&State::data>("data")};
};
template <>
struct Schema<Hit> {
    static constexpr std::string_view tag = "hit";
    static constexpr std::array fields{req<&Hit::target>("target"), req<&Hit::dmg>("dmg"),
                                       req<&Hit::kx>("kx"), req<&Hit::kz>("kz"), opt<&Hit::r>("r")};
};
template <>
struct Schema<Died> {
    static constexpr std::string_view tag = "died";
    static constexpr std::array fields{req<&Died::by>("by")};
};
template <>
struct Schema<Drop> {
    // Optional fields stand last because an array can leave out only its tail. To give vx without
    // dur, an array puts null in dur's place.
    static constexpr std::string_view tag = "drop";
    static constexpr std::array fields{
        req<&Drop::d>("d"),     req<&Drop::x>("x"),       req<&Drop::y>("y"),
        req<&Drop::z>("z"),     req<&Drop::item>("item"), req<&Drop::n>("n"),
        opt<&Drop::dur>("dur"), opt<&Drop::vx>("vx"),     opt<&Drop::vy>("vy"),
        opt<&Drop::vz>("vz"),   opt<&Drop::pd>("pd")};
};
template <>
struct Schema<Take> {
    static constexpr std::string_view tag = "take";
    static constexpr std::array fields{req<&Take::gid>("gid")};
};
template <>
struct Schema<Ping> {
    static constexpr std::string_view tag = "ping";
    static constexpr std::array fields{req<&Ping::ts>("ts")};
};

using Result = std::variant<ClientMsg, DecodeError>;

// Field keys are a few bytes: a plain loop beats a call to memcmp.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

Result fail(std::string what) {
    return DecodeError{std::move(what)};
}

// A fault about a key: the key in quotes, then the rest. Built by appending:
// "\"" + text inserts in front, which g++ 12 warns about for no reason.
std::string about(std::string_view key, std::string_view rest) {
    std::string text;
    text.reserve(key.size() + rest.size() + 2);
    text.append(1, '"').append(key).append(1, '"').append(rest);
    return text;
}

// The first required field that did not appear, as a failure.
template <class M>
std::optional<DecodeError> missing_required(const std::uint32_t seen) {
    // Bit i of `seen` stands for fields[i], so a message can have at most 32 fields. A join with
    // only "pass" has seen 0b10: bit 0 is clear, and the error says that "join" lacks "name".
    const auto& fields = Schema<M>::fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !(seen & (1u << i)))
            return DecodeError{about(Schema<M>::tag, " lacks ") + about(fields[i].key, "")};
    return std::nullopt;
}

template <class M>
Result decode_object(JsonMembers& members, std::size_t tag_index) {
    const auto& fields = Schema<M>::fields;
    M msg;
    std::uint32_t seen = 0;
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (m == tag_index) continue;
        auto& [key, value] = members[m];
        std::size_t i = 0;
        while (i < fields.size() && !same_key(fields[i].key, key)) ++i;
        if (i == fields.size()) continue;  // not ours: skipped with its value
        // A repeated known key is refused instead of letting the last one win; repeated unknown
        // keys were skipped above.
        if (seen & (1u << i)) return fail(about(key, " given twice"));
        seen |= 1u << i;
        if (!fields[i].read(msg, value)) return fail(about(key, " has the wrong kind"));
    }
    if (auto missing = missing_required<M>(seen)) return std::move(*missing);
    return ClientMsg{std::in_place_type<M>, std::move(msg)};
}

template <class M>
Result decode_positional(JsonArray& items) {
    const auto& fields = Schema<M>::fields;
    // decode_tree has refused the empty array, so size() - 1 cannot wrap; it is the count of
    // values after the tag. More values than fields would index past the schema below.
    if (items.size() - 1 > fields.size()) return fail("more elements than fields");
    M msg;
    std::uint32_t seen = 0;
    // Value i sits at items[i + 1], behind the tag. ["join","Ann"] sets bit 0 only; pass keeps its
    // default and is not required, so the message stands.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        if (!fields[i].read(msg, items[i + 1]))
            return fail(about(fields[i].key, " has the wrong kind"));
        seen |= 1u << i;
    }
    if (auto missing = missing_required<M>(seen)) return std::move(*missing);
    return ClientMsg{std::in_place_type<M>, std::move(msg)};
}

// One row of the table: a tag with the two decoders of its message type, as function pointers so
// that the choice can be made at run time.
struct Kind {
    std::string_view tag;
    Result (*object)(JsonMembers&, std::size_t);
    Result (*positional)(JsonArray&);
};

// Expands to one row per ClientMsg alternative in the variant's order, which client_msg_tag relies
// on. An alternative without a Schema does not compile.
template <std::size_t... I>
constexpr auto make_kinds(std::index_sequence<I...>) {
    return std::array{Kind{Schema<std::variant_alternative_t<I, ClientMsg>>::tag,
                           &decode_object<std::variant_alternative_t<I, ClientMsg>>,
                           &decode_positional<std::variant_alternative_t<I, ClientMsg>>}...};
}
constexpr auto kinds = make_kinds(std::make_index_sequence<std::variant_size_v<ClientMsg>>{});

const Kind* kind_of(const JsonNode& tag) {
    const std::string* s = tag.as_string();
    if (!s) return nullptr;
    for (const Kind& k : kinds)
        if (k.tag == *s) return &k;
    return nullptr;
}

// The root's kind picks the form: an array carries its tag first, an object under "t" wherever it
// stands.
Result decode_tree(JsonNode& root) {
    if (auto* items = std::get_if<JsonArray>(&root.v)) {
        if (items->empty()) return fail("empty array");
        const Kind* kind = kind_of(items->front());
        if (!kind) return fail("unknown message kind");
        return kind->positional(*items);
    }
    auto* members = std::get_if<JsonMembers>(&root.v);
    if (!members) return fail("not an object");
    // size() serves as "not found yet", since no index reaches it. The scan runs on after a match
    // so that a second "t" is caught.
    std::size_t tag_index = members->size();
    for (std::size_t m = 0; m < members->size(); ++m) {
        if ((*members)[m].first != "t") continue;
        if (tag_index != members->size()) return fail("\"t\" given twice");
        tag_index = m;
    }
    if (tag_index == members->size()) return fail("no \"t\"");
    const Kind* kind = kind_of((*members)[tag_index].second);
    if (!kind) return fail("unknown message kind");
    return kind->object(*members, tag_index);
}

}  // namespace

// Nothing from the compact reader is no error: the text then goes through the general parser.
// `parsed` holds the tree until the return, so the decoders may move strings out of it.
std::variant<ClientMsg, DecodeError> decode_client_msg(std::string_view text) {
    if (auto pos = decode_compact_pos(text)) return ClientMsg{std::move(*pos)};
    auto parsed = parse_json(text);
    if (auto* e = std::get_if<JsonError>(&parsed)) return DecodeError{std::move(e->what)};
    return decode_tree(std::get<JsonNode>(parsed));
}

// The index is that of the variant, so 0 gives "join"; at() throws std::out_of_range for an index
// past the last kind.
std::string_view client_msg_tag(std::size_t index) {
    return kinds.at(index).tag;
}

}  // namespace tessaly
