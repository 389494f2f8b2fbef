// Fuzzes decode_client_msg. A model of the acceptance rules, built on the JSON
// tree, must agree with the decoder on every text and on every field value; an
// accepted message must decode again, unchanged, from its canonical object and
// positional forms; white space around a message changes nothing and a second
// value after it is refused.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/json_value.hpp"
#include "protocol/json_writer.hpp"

namespace {

using namespace tessaly;
using fuzz::check;

// The rule a field's value has to meet. opt_f64 takes a null as well as a number, and any takes
// every JSON value.
enum class Kind { string, u32, i32, u16, f64, opt_f64, boolean, any };

struct Field {
    std::string_view name;
    Kind kind;
    bool required = true;
};

struct Variant {
    std::string_view tag;
    std::vector<Field> fields;  // declaration order, which the positional form follows
};

const std::vector<Variant>& variants() {
    // Static, so the Variant pointers handed out by variant_named stay valid between calls. In
    // each variant the optional fields come last; Canon's shortened form relies on this, since it
    // can only cut from the end.
    static const std::vector<Variant> table = {
        {"join", {{"name", Kind::string}, {"pass", Kind::string, false}}},
        {"pos",
         {{"d", Kind::string},
          {"x", Kind::f64},
          {"y", Kind::f64},
          {"z", Kind::f64},
          {"yw", Kind::f64},
          {"pt", Kind::f64}}},
        {"set",
         {{"d", Kind::string},
          {"x", Kind::i32},
          {"y", Kind::i32},
          {"z", Kind::i32},
          {"id", Kind::u16}}},
        {"chat", {{"msg", Kind::string}}},
        {"state", {{"data", Kind::any}}},
        {"hit",
         {{"target", Kind::u32},
          {"dmg", Kind::f64},
          {"kx", Kind::f64},
          {"kz", Kind::f64},
          {"r", Kind::boolean, false}}},
        {"died", {{"by", Kind::u32}}},
        {"drop",
         {{"d", Kind::string},
          {"x", Kind::f64},
          {"y", Kind::f64},
          {"z", Kind::f64},
          {"item", Kind::u16},
          {"n", Kind::u16},
          {"dur", Kind::opt_f64, false},
          {"vx", Kind::opt_f64, false},
          {"vy", Kind::opt_f64, false},
          {"vz", Kind::opt_f64, false},
          {"pd", Kind::opt_f64, false}}},
        {"take", {{"gid", Kind::u32}}},
        {"ping", {{"ts", Kind::f64}}},
    };
    return table;
}

// The model's answer; `unclear` where the rules leave the outcome open.
enum class Verdict { accept, refuse, unclear };

// Joins the verdicts of a message's fields: one refusal settles it, and an unclear field only
// counts when nothing is refused.
Verdict worst(Verdict a, Verdict b) {
    if (a == Verdict::refuse || b == Verdict::refuse) return Verdict::refuse;
    if (a == Verdict::unclear || b == Verdict::unclear) return Verdict::unclear;
    return Verdict::accept;
}

Verdict unsigned_fits(const JsonNumber& n, std::uint64_t max) {
    if (!n.integral()) return Verdict::refuse;
    // -0 is an integer of value 0 written with a minus sign: the rules do not say.
    if (n.minus && n.form == JsonNumber::Form::int64 && n.i == 0) return Verdict::unclear;
    // No unsigned value, or one above max, is a refusal: with 0xffff, 65535 passes and 65536 does
    // not.
    auto u = n.unsigned_integer();
    return u && *u <= max ? Verdict::accept : Verdict::refuse;
}

Verdict kind_accepts(Kind kind, const JsonNode& v) {
    const JsonNumber* n = v.as_number();
    switch (kind) {
        case Kind::string:
            return v.as_string() ? Verdict::accept : Verdict::refuse;
        case Kind::u32:
            return n ? unsigned_fits(*n, 0xffffffffu) : Verdict::refuse;
        case Kind::u16:
            return n ? unsigned_fits(*n, 0xffffu) : Verdict::refuse;
        case Kind::i32: {
            if (!n || !n->integral()) return Verdict::refuse;
            auto i = n->signed_integer();
            // The range is checked on the wider signed value, so 2147483648 is refused instead of
            // being cut to 32 bits.
            return i && *i >= std::numeric_limits<std::int32_t>::min() &&
                           *i <= std::numeric_limits<std::int32_t>::max()
                       ? Verdict::accept
                       : Verdict::refuse;
        }
        case Kind::f64:
            return n ? Verdict::accept : Verdict::refuse;
        case Kind::opt_f64:
            return n || v.is_null() ? Verdict::accept : Verdict::refuse;
        case Kind::boolean:
            return v.as_bool() ? Verdict::accept : Verdict::refuse;
        case Kind::any:
            return Verdict::accept;
    }
    return Verdict::refuse;
}

// A message as the model reads it: its variant and each field's value, if given.
struct ModelMsg {
    const Variant* variant = nullptr;
    // One entry per field in the table's order, null where the message gave none. The pointers
    // lead into the parsed tree, which has to outlive this.
    std::vector<const JsonNode*> values;
};

const Variant* variant_named(std::string_view tag) {
    for (const auto& v : variants())
        if (v.tag == tag) return &v;
    return nullptr;
}

const Variant* variant_of(const JsonNode& tag) {
    const std::string* s = tag.as_string();
    return s ? variant_named(*s) : nullptr;
}

// Goes through the members twice, because "t" may stand after the fields and the variant has to be
// known before they can be checked.
Verdict model_object(const JsonMembers& members, ModelMsg& out) {
    const JsonNode* tag = nullptr;
    for (const auto& [key, value] : members) {
        if (key != "t") continue;
        if (tag) return Verdict::refuse;
        tag = &value;
    }
    // The assignment keeps the variant for the caller; an unknown or non-string tag gives null and
    // so a refusal.
    if (!tag || !(out.variant = variant_of(*tag))) return Verdict::refuse;
    const auto& fields = out.variant->fields;
    out.values.assign(fields.size(), nullptr);
    Verdict verdict = Verdict::accept;
    for (const auto& [key, value] : members) {
        // A key that names no field changes nothing. "t" passes through here as well, since no
        // variant has a field of that name.
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].name != key) continue;
            // A field given twice is refused, even with equal values.
            if (out.values[f]) return Verdict::refuse;
            out.values[f] = &value;
            verdict = worst(verdict, kind_accepts(fields[f].kind, value));
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f].required && !out.values[f]) return Verdict::refuse;
    return verdict;
}

Verdict model_array(const JsonArray& items, ModelMsg& out) {
    if (items.empty() || !(out.variant = variant_of(items[0]))) return Verdict::refuse;
    const auto& fields = out.variant->fields;
    // Item 0 is the tag, so there may be one item more than there are fields. The empty array was
    // refused above, which keeps size() - 1 from wrapping around.
    if (items.size() - 1 > fields.size()) return Verdict::refuse;
    out.values.assign(fields.size(), nullptr);
    Verdict verdict = Verdict::accept;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        // Field f sits at item f + 1. For ["join","bob"], name takes item 1; pass would be item 2,
        // which is past the end, and being optional it stays null.
        if (f + 1 < items.size()) {
            out.values[f] = &items[f + 1];
            verdict = worst(verdict, kind_accepts(fields[f].kind, items[f + 1]));
        } else if (fields[f].required) {
            return Verdict::refuse;
        }
    }
    return verdict;
}

Verdict model(const JsonNode& root, ModelMsg& out) {
    if (const auto* members = root.as_object()) return model_object(*members, out);
    if (const auto* items = root.as_array()) return model_array(*items, out);
    return Verdict::refuse;
}

// Counts nested containers: a plain value is 0, [] is 1 and [[1]] is 2.
std::size_t depth(const JsonNode& node) {
    std::size_t deepest = 0;
    if (const auto* items = node.as_array()) {
        for (const auto& item : *items) deepest = std::max(deepest, depth(item));
        return deepest + 1;
    }
    if (const auto* members = node.as_object()) {
        for (const auto& member : *members) deepest = std::max(deepest, depth(member.second));
        return deepest + 1;
    }
    return 0;
}

// Writes messages in one canonical layout, every field in declaration order
// with its default filled in, as an object or as the positional array.
class Canon {
public:
    explicit Canon(bool positional) : positional_(positional), w_(text_) {}

    void begin(std::string_view tag) {
        // field_done looks fields up in this variant, so begin has to come before any field.
        variant_ = variant_named(tag);
        if (positional_) {
            w_.begin_array();
        } else {
            w_.begin_object();
            w_.key("t");
        }
        w_.string(tag);
        kept_ = text_.size();
    }
    void end() { positional_ ? w_.end_array() : w_.end_object(); }

    void str(std::string_view k, std::string_view s) {
        key(k);
        w_.string(s);
        // An empty string is the default of the optional string field, pass.
        field_done(s.empty());
    }
    void integer(std::string_view k, std::int64_t i) {
        key(k);
        w_.integer(i);
        field_done(false);
    }
    void boolean(std::string_view k, bool b) {
        key(k);
        w_.boolean(b);
        field_done(!b);
    }
    void number(std::string_view k, double d) {
        key(k);
        finite_ = finite_ && std::isfinite(d);
        w_.number(d);
        field_done(false);
    }
    // A missing value is written as null instead of being left out, so the fields after it keep
    // their positions.
    void opt_number(std::string_view k, std::optional<double> d) {
        if (d) return number(k, *d);
        key(k);
        w_.null();
        field_done(true);
    }
    void any(std::string_view k, const Json& v) {
        key(k);
        write_json(w_, v);
        field_done(false);
    }

    // False when a number was written as null, which its field would refuse.
    bool finite() const { return finite_; }
    const std::string& text() const { return text_; }
    // The positional form without the optional fields at their defaults at its end.
    std::string short_text() const { return text_.substr(0, kept_) + "]"; }

private:
    void key(std::string_view k) {
        if (!positional_) w_.key(k);
    }
    void field_done(bool at_default) {
        // Moves kept_ to the end of each field that cannot be dropped. A drop without dur but with
        // vx keeps the null for dur, since kept_ jumps past it at vx; absent vy, vz and pd after
        // it are cut by short_text. Each call moves on by one field, so fields must be written in
        // the table's order, and at() throws on one too many.
        if (variant_->fields.at(field_++).required || !at_default) kept_ = text_.size();
    }

    bool positional_;
    bool finite_ = true;
    const Variant* variant_ = nullptr;
    std::size_t field_ = 0;
    std::size_t kept_ = 0;
    std::string text_;
    // Writes into text_, which is declared before it and so exists first.
    JsonWriter w_;
};

// Needs a message the model accepted: required values are then present and of the right kind, so
// they are dereferenced without a check. Only the kinds that occur as optional fields, string,
// opt_f64 and boolean, handle a null pointer.
void write_model(Canon& c, const ModelMsg& m) {
    c.begin(m.variant->tag);
    const auto& fields = m.variant->fields;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const Field& field = fields[f];
        const JsonNode* v = m.values[f];
        switch (field.kind) {
            case Kind::string:
                c.str(field.name, v ? *v->as_string() : "");
                break;
            case Kind::u32:
            case Kind::u16:
                c.integer(field.name, std::int64_t(*v->as_number()->unsigned_integer()));
                break;
            case Kind::i32:
                c.integer(field.name, *v->as_number()->signed_integer());
                break;
            case Kind::f64:
                c.number(field.name, v->as_number()->d);
                break;
            case Kind::opt_f64:
                // An absent field and an explicit null both become nullopt, so they give the same
                // text.
                c.opt_number(field.name,
                             v && v->as_number() ? std::optional(v->as_number()->d) : std::nullopt);
                break;
            case Kind::boolean:
                c.boolean(field.name, v && *v->as_bool());
                break;
            case Kind::any:
                // Converted to Json first, so that it goes through the same write_json call as a
                // decoded state.
                c.any(field.name, json_from_node(*v));
                break;
        }
    }
    c.end();
}

// Writes a decoded message with the same Canon calls, in the same order, as write_model, which is
// what makes the two texts comparable. std::visit needs an overload for each message type, so a
// new type does not compile until one is added here; the table in variants() has to get it too.
void write_msg(Canon& c, const ClientMsg& msg) {
    struct Visitor {
        Canon& c;
        void operator()(const client::Join& m) {
            c.begin("join");
            c.str("name", m.name);
            c.str("pass", m.pass);
        }
        void operator()(const client::Pos& m) {
            c.begin("pos");
            c.str("d", m.d);
            c.number("x", m.x);
            c.number("y", m.y);
            c.number("z", m.z);
            c.number("yw", m.yw);
            c.number("pt", m.pt);
        }
        void operator()(const client::Set& m) {
            c.begin("set");
            c.str("d", m.d);
            c.integer("x", m.x);
            c.integer("y", m.y);
            c.integer("z", m.z);
            c.integer("id", m.id);
        }
        void operator()(const client::Chat& m) {
            c.begin("chat");
            c.str("msg", m.msg);
        }
        void operator()(const client::State& m) {
            c.begin("state");
            c.any("data", m.data);
        }
        void operator()(const client::Hit& m) {
            c.begin("hit");
            c.integer("target", m.target);
            c.number("dmg", m.dmg);
            c.number("kx", m.kx);
            c.number("kz", m.kz);
            c.boolean("r", m.r);
        }
        void operator()(const client::Died& m) {
            c.begin("died");
            c.integer("by", m.by);
        }
        void operator()(const client::Drop& m) {
            c.begin("drop");
            c.str("d", m.d);
            c.number("x", m.x);
            c.number("y", m.y);
            c.number("z", m.z);
            c.integer("item", m.item);
            c.integer("n", m.n);
            c.opt_number("dur", m.dur);
            c.opt_number("vx", m.vx);
            c.opt_number("vy", m.vy);
            c.opt_number("vz", m.vz);
            c.opt_number("pd", m.pd);
        }
        void operator()(const client::Take& m) {
            c.begin("take");
            c.integer("gid", m.gid);
        }
        void operator()(const client::Ping& m) {
            c.begin("ping");
            c.number("ts", m.ts);
        }
    };
    std::visit(Visitor{c}, msg);
    c.end();
}

// text is what gets decoded; input is the fuzzer's original bytes, passed on so that a failure
// reports the case that led to it.
std::variant<ClientMsg, DecodeError> decode(std::string_view text, std::string_view input) {
    try {
        return decode_client_msg(text);
    } catch (...) {
        // A refusal has to come back as a DecodeError, so an exception of any type counts as a
        // failure.
        fuzz::fail("decode_client_msg threw", input);
    }
}

// The canonical object text of what `text` decodes to, or nothing when refused.
std::optional<std::string> decoded_canon(std::string_view text, std::string_view input) {
    auto result = decode(text, input);
    if (const auto* err = std::get_if<DecodeError>(&result)) {
        check(!err->what.empty(), "a refusal without a description", input);
        return std::nullopt;
    }
    Canon c(false);
    write_msg(c, std::get<ClientMsg>(result));
    return c.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto result = decode(input, input);
    // Kept for the whole run, as root and the pointers in m lead into it.
    auto tree = parse_json(input);
    const JsonNode* root = std::get_if<JsonNode>(&tree);

    ModelMsg m;
    const Verdict expected = root ? model(*root, m) : Verdict::refuse;
    const ClientMsg* msg = std::get_if<ClientMsg>(&result);
    if (!msg) {
        check(!std::get<DecodeError>(result).what.empty(), "a refusal without a description",
              input);
        // An unclear verdict passes both this check and the one for accepted messages: -0 as a
        // set's id may go either way.
        check(expected != Verdict::accept, "refused a message the rules accept", input);
        return 0;
    }
    check(expected != Verdict::refuse, "accepted a message the rules refuse", input);
    // A null root gave a refuse verdict, so the check before this one has to come first.
    check(depth(*root) <= json_max_depth, "accepted nesting deeper than the limit", input);

    Canon decoded(false);
    write_msg(decoded, *msg);
    // With an unclear verdict the values are not known to suit write_model, so the comparison is
    // left out.
    if (expected == Verdict::accept) {
        Canon modelled(false);
        write_model(modelled, m);
        check(decoded.text() == modelled.text(),
              "decoded fields differ from the text's: " + decoded.text() + " vs " + modelled.text(),
              input);
    }

    const std::string spaced = " \t\r\n" + std::string(input) + "\n\r\t ";
    // A refusal gives nullopt, which never equals a string, so this also fails when the spaced
    // text is refused.
    check(decoded_canon(spaced, input) == decoded.text(), "surrounding white space changed it",
          input);
    // An accepted message is one whole object or array, so the input written twice is two values.
    check(!decoded_canon(std::string(input) + std::string(input), input),
          "accepted a second value after the message", input);

    // A number that is not finite was written as null, which an f64 field refuses, so such a
    // message cannot make the round trip.
    if (decoded.finite()) {
        check(decoded_canon(decoded.text(), input) == decoded.text(),
              "the canonical object form decodes differently: " + decoded.text(), input);
        Canon positional(true);
        write_msg(positional, *msg);
        // Compared in object form, which decoded_canon writes whichever form it read.
        check(decoded_canon(positional.text(), input) == decoded.text(),
              "the positional form decodes differently: " + positional.text(), input);
        // The decoder has to fill the cut fields with the same defaults: ["join","bob",""] becomes
        // ["join","bob"] and still has to give an empty pass.
        const std::string shortened = positional.short_text();
        check(decoded_canon(shortened, input) == decoded.text(),
              "the shortened positional form decodes differently: " + shortened, input);
    }
    return 0;
}
