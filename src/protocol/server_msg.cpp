#include "protocol/server_msg.hpp"

#include <charconv>
#include <cstring>
#include <type_traits>

#include "protocol/edits_json.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly {

namespace {

using namespace server;

void write_player_general(JsonWriter& out, const PlayerInfo& p) {
    out.begin_object();
    out.key("pid");
    out.unsigned_integer(p.pid);
    out.key("name");
    out.string(p.name);
    out.key("d");
    out.string(p.d);
    out.key("x");
    out.number(p.x);
    out.key("y");
    out.number(p.y);
    out.key("z");
    out.number(p.z);
    out.key("yw");
    out.number(p.yw);
    out.key("pt");
    out.number(p.pt);
    out.end_object();
}

char* put(char* c, std::string_view s) {
    std::memcpy(c, s.data(), s.size());
    return c + s.size();
}

// In one piece when the name (at most 16 scalar values) and d are plain: a
// welcome at a full server lists a thousand players.
void write_player(JsonWriter& out, const PlayerInfo& p) {
    constexpr std::size_t long_name = 64, long_d = 32;
    if (p.name.size() > long_name || p.d.size() > long_d || !needs_no_escape(p.name) ||
        !needs_no_escape(p.d))
        return write_player_general(out, p);
    char text[48 + long_name + long_d + 5 * 40];
    char* c = put(text, R"({"pid":)");
    c = std::to_chars(c, c + 10, p.pid).ptr;
    c = put(c, R"(,"name":")");
    c = put(c, p.name);
    c = put(c, R"(","d":")");
    c = put(c, p.d);
    c = put(c, R"(","x":)");
    c = write_number(c, p.x);
    c = put(c, R"(,"y":)");
    c = write_number(c, p.y);
    c = put(c, R"(,"z":)");
    c = write_number(c, p.z);
    c = put(c, R"(,"yw":)");
    c = write_number(c, p.yw);
    c = put(c, R"(,"pt":)");
    c = write_number(c, p.pt);
    *c++ = '}';
    out.raw({text, static_cast<std::size_t>(c - text)});
}

// Writes the members after "t"; the caller opens and closes the object.
struct Members {
    JsonWriter& out;

    void operator()(const Welcome& m) const {
        out.key("pid");
        out.unsigned_integer(m.pid);
        out.key("seed");
        out.unsigned_integer(m.seed);
        out.key("time");
        out.number(m.time);
        out.key("players");
        out.begin_array();
        for (const auto& p : m.players) write_player(out, p);
        out.end_array();
        out.key("edits");
        if (m.edits_json)
            out.raw(*m.edits_json);
        else
            write_edits(out, m.edits);
        out.key("drops");
        out.begin_array();
        for (const auto& d : m.drops) {
            out.begin_object();
            write_drop_members(out, d);
            out.end_object();
        }
        out.end_array();
        out.key("state");
        if (m.state)
            write_json(out, *m.state);
        else
            out.null();
    }
    void operator()(const PJoin& m) const {
        out.key("pid");
        out.unsigned_integer(m.pid);
        out.key("name");
        out.string(m.name);
    }
    void operator()(const PLeave& m) const {
        out.key("pid");
        out.unsigned_integer(m.pid);
    }
    void operator()(const PDead& m) const {
        out.key("pid");
        out.unsigned_integer(m.pid);
    }
    void operator()(const Snap& m) const {
        out.key("p");
        out.begin_array();
        std::string entry;
        for (const auto& p : m.p) {
            entry.clear();
            append_snap_entry(entry, p.pid, p.d, p.x, p.y, p.z, p.yw, p.pt);
            out.raw(entry);
        }
        out.end_array();
    }
    void operator()(const Set& m) const {
        out.key("d");
        out.string(m.d);
        out.key("x");
        out.integer(m.x);
        out.key("y");
        out.integer(m.y);
        out.key("z");
        out.integer(m.z);
        out.key("id");
        out.unsigned_integer(m.id);
        out.key("by");
        out.unsigned_integer(m.by);
    }
    void operator()(const Drop& m) const { write_drop_members(out, m.drop); }
    void operator()(const Gone& m) const {
        out.key("gid");
        out.unsigned_integer(m.gid);
        if (m.by) {
            out.key("by");
            out.unsigned_integer(*m.by);
        }
    }
    void operator()(const Chat& m) const {
        out.key("pid");
        out.unsigned_integer(m.pid);
        out.key("name");
        out.string(m.name);
        out.key("msg");
        out.string(m.msg);
    }
    void operator()(const Hit& m) const {
        out.key("from");
        out.unsigned_integer(m.from);
        out.key("dmg");
        out.number(m.dmg);
        out.key("kx");
        out.number(m.kx);
        out.key("kz");
        out.number(m.kz);
    }
    void operator()(const Sys& m) const {
        out.key("msg");
        out.string(m.msg);
    }
    void operator()(const Deny& m) const {
        out.key("msg");
        out.string(m.msg);
    }
    void operator()(const Time& m) const {
        out.key("v");
        out.number(m.v);
    }
    void operator()(const Pong& m) const {
        out.key("ts");
        out.number(m.ts);
    }
};

// Tags in the variant's order.
constexpr std::string_view tags[] = {"welcome", "pjoin", "pleave", "pdead", "snap", "set",  "drop",
                                     "gone",    "chat",  "hit",    "sys",   "deny", "time", "pong"};
static_assert(std::size(tags) == std::variant_size_v<ServerMsg>);

template <class M, std::size_t I = 0>
constexpr std::size_t index_of() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ServerMsg>, M>)
        return I;
    else
        return index_of<M, I + 1>();
}

// Enough room for a snap or welcome to be written without regrowing.
std::size_t size_hint(const ServerMsg& msg) {
    if (auto* s = std::get_if<Snap>(&msg)) return 32 + s->p.size() * 128;
    if (auto* w = std::get_if<Welcome>(&msg)) {
        std::size_t n = 128 + w->players.size() * 160 + w->drops.size() * 128;
        if (w->edits_json) n += w->edits_json->size();
        n += edits_size_hint(w->edits);
        return n;
    }
    return 64;
}

}  // namespace

// [pid,d,x,y,z,yw,pt] in one piece when d is short and plain: a snap of
// every player goes out ten times a second.
void append_snap_entry(std::string& out, std::uint32_t pid, std::string_view d, double x,
                       double y, double z, double yw, double pt) {
    constexpr std::size_t short_d = 32;
    if (d.size() > short_d || !needs_no_escape(d)) {
        JsonWriter writer(out);
        writer.begin_array();
        writer.unsigned_integer(pid);
        writer.string(d);
        for (double v : {x, y, z, yw, pt}) writer.number(v);
        writer.end_array();
        return;
    }
    char text[1 + 10 + 3 + short_d + 1 + 5 * 33 + 1];
    char* c = text;
    *c++ = '[';
    c = std::to_chars(c, c + 10, pid).ptr;
    *c++ = ',';
    *c++ = '"';
    std::memcpy(c, d.data(), d.size());
    c += d.size();
    *c++ = '"';
    for (double v : {x, y, z, yw, pt}) {
        *c++ = ',';
        c = write_number(c, v);
    }
    *c++ = ']';
    out.append(text, static_cast<std::size_t>(c - text));
}

std::string snap_text(std::span<const std::string_view> entries) {
    std::size_t bytes = 32;
    for (std::string_view entry : entries) bytes += entry.size() + 1;
    std::string text;
    text.reserve(bytes);
    JsonWriter out(text);
    out.begin_object();
    out.key("t");
    out.string(tags[index_of<Snap>()]);
    out.key("p");
    out.begin_array();
    for (std::string_view entry : entries) out.raw(entry);
    out.end_array();
    out.end_object();
    return text;
}

std::string encode_server_msg(const ServerMsg& msg) {
    std::string text;
    text.reserve(size_hint(msg));
    JsonWriter out(text);
    out.begin_object();
    out.key("t");
    out.string(tags[msg.index()]);
    std::visit(Members{out}, msg);
    out.end_object();
    return text;
}

}  // namespace tessaly
