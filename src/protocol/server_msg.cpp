/*
 * Turns server messages into their JSON text. encode_server_msg reserves by size_hint, writes "t"
 * from the tag table and lets Members add the rest through the same JsonWriter. A snap goes
 * another way: append_snap_entry writes one player's element, and snap_text joins such elements as
 * raw text. Player records and snap elements are composed through a bare pointer, so their
 * ScratchBuffer must be sized for the longest possible text beforehand.
 */
#include "protocol/server_msg.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include "protocol/json_writer.hpp"

namespace tessaly {

namespace {

using namespace server;

char* put(char* c, std::string_view s) {
    std::memcpy(c, s.data(), s.size());
    return c + s.size();
}

// Composed in one piece: a welcome at a full server lists a thousand players.
void write_player(JsonWriter& out, const PlayerInfo& p) {
    // The keys, the pid and the brace take 58 bytes.
    ScratchBuffer room(58 + string_room(p.name) + string_room(p.d) + 5 * 32);
    char* c = put(room.begin(), R"({"pid":)");
    // Ten bytes hold the largest pid, 4294967295, so to_chars cannot run out of room.
    c = std::to_chars(c, c + 10, p.pid).ptr;
    c = put(c, R"(,"name":)");
    c = write_string(c, p.name);
    c = put(c, R"(,"d":)");
    c = write_string(c, p.d);
    c = put(c, R"(,"x":)");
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
    // raw adds the comma between players, which the room above therefore does not count.
    out.raw(room.text(c));
}

// Writes the members after "t"; the caller opens and closes the object.
struct Members {
    // The same writer that has already written "t", so the first key written here gets its comma.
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
        // raw copies the text unchecked, so it must be one complete JSON value.
        out.raw(m.edits_json ? std::string_view(*m.edits_json) : "{}");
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
        // Without a value the key is left out altogether, unlike the welcome's "state", which
        // becomes null.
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

// Enough room for a welcome to be written without regrowing.
std::size_t size_hint(const ServerMsg& msg) {
    if (auto* w = std::get_if<Welcome>(&msg)) {
        // Two players and one drop reserve 128 + 320 + 128 = 576 bytes, before the edits' exact
        // size. The state is not counted; the string grows if the text runs longer.
        std::size_t n = 128 + w->players.size() * 160 + w->drops.size() * 128;
        if (w->edits_json) n += w->edits_json->size();
        return n;
    }
    return 64;
}

}  // namespace

void append_snap_entry(std::string& out, std::uint32_t pid, std::string_view d, double x, double y,
                       double z, double yw, double pt) {
    // Bracket, pid, comma, d, five numbers of up to 32 bytes each with a comma, bracket. A
    // two-byte d has a string_room of 14, which makes 192 in all, well within the stack buffer.
    ScratchBuffer room(1 + 10 + 1 + string_room(d) + 5 * (1 + 32) + 1);
    char* c = room.begin();
    *c++ = '[';
    c = std::to_chars(c, c + 10, pid).ptr;
    *c++ = ',';
    c = write_string(c, d);
    for (double v : {x, y, z, yw, pt}) {
        *c++ = ',';
        c = write_number(c, v);
    }
    *c++ = ']';
    out.append(room.text(c));
}

std::string snap_text(std::span<const std::string_view> entries) {
    std::size_t bytes = 32;
    // The extra byte is the entry's comma; the 32 cover the 19 bytes of the empty message around
    // the entries.
    for (std::string_view entry : entries) bytes += entry.size() + 1;
    std::string text;
    text.reserve(bytes);
    JsonWriter out(text);
    out.begin_object();
    out.key("t");
    out.string(snap_tag);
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
    // The tag is picked by position, so a reordered variant needs its tags reordered too: the
    // static_assert compares only the sizes.
    out.string(server_msg_tags[msg.index()]);
    std::visit(Members{out}, msg);
    out.end_object();
    return text;
}

}  // namespace tessaly
