/*
 * Turns a parsed JsonNode tree into a Json value and writes such values out as text.
 * json_from_node picks a conversion by the node's kind and calls itself for array items and,
 * through object_from, for object members, so recursion goes as deep as the document nests.
 * Objects come out sorted by key with one member per key, and write_json keeps that stored order.
 */
#include "protocol/json_value.hpp"

#include <algorithm>

#include "protocol/json_writer.hpp"

namespace tessaly {

namespace {

// The number keeps the form it was parsed in: 3 stays an integer and 3.0 a double. The `minus`
// flag is not carried over.
Json number_from(const JsonNumber& n) {
    Json out;
    switch (n.form) {
        case JsonNumber::Form::int64:
            out.v = n.i;
            break;  // "-0" stays the integer 0
        case JsonNumber::Form::uint64:
            out.v = n.u;
            break;
        case JsonNumber::Form::real:
            out.v = n.d;
            break;
    }
    return out;
}

// Sorts pointers, so no subtree is copied or moved just to order the keys. For {"b":1,"a":2,"b":3}
// the order is a:2, b:1, b:3, and the result holds a:2 and b:3.
Json object_from(const JsonMembers& members) {
    // Sorting is stable, so among equal keys the last one given ends last.
    std::vector<const JsonMember*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->first < b->first; });
    Json::Object object;
    object.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Equal keys are neighbours after the sort; an earlier duplicate is skipped before its
        // value is converted.
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        object.emplace_back(order[i]->first, json_from_node(order[i]->second));
    }
    Json out;
    out.v = std::move(object);
    return out;
}

}  // namespace

Json json_from_node(const JsonNode& node) {
    struct Visit {
        Json operator()(std::monostate) const { return Json{}; }
        Json operator()(bool b) const {
            Json out;
            out.v = b;
            return out;
        }
        Json operator()(const JsonNumber& n) const { return number_from(n); }
        Json operator()(const std::string& s) const {
            Json out;
            out.v = s;
            return out;
        }
        Json operator()(const JsonArray& items) const {
            Json::Array array;
            array.reserve(items.size());
            for (const auto& item : items) array.push_back(json_from_node(item));
            Json out;
            out.v = std::move(array);
            return out;
        }
        Json operator()(const JsonMembers& members) const { return object_from(members); }
    };
    return std::visit(Visit{}, node.v);
}

void write_json(JsonWriter& out, const Json& value) {
    struct Visit {
        JsonWriter& out;
        void operator()(std::nullptr_t) const { out.null(); }
        void operator()(bool b) const { out.boolean(b); }
        // Integers have their own overloads rather than passing through double, which would turn
        // 9007199254740993 into 9007199254740992.
        void operator()(std::int64_t i) const { out.integer(i); }
        void operator()(std::uint64_t u) const { out.unsigned_integer(u); }
        void operator()(double d) const { out.number(d); }
        void operator()(const std::string& s) const { out.string(s); }
        void operator()(const Json::Array& array) const {
            out.begin_array();
            for (const auto& item : array) write_json(out, item);
            out.end_array();
        }
        void operator()(const Json::Object& object) const {
            out.begin_object();
            for (const auto& [k, v] : object) {
                out.key(k);
                write_json(out, v);
            }
            out.end_object();
        }
    };
    std::visit(Visit{out}, value.v);
}

// Counts the bytes of the written text, not characters, by writing the whole value into a
// temporary string, so each call costs a full write.
std::size_t json_text_size(const Json& value) {
    std::string text;
    JsonWriter out(text);
    write_json(out, value);
    return text.size();
}

}  // namespace tessaly
