#include "client_texts.hpp"

#include <cmath>
#include <numbers>

#include "protocol/json_writer.hpp"

namespace tessaly::load {

namespace {

constexpr double walk_radius = 8.0;    // blocks
constexpr double walk_speed = 0.2;     // radians per second: 1.6 blocks per second
constexpr unsigned walk_columns = 32;  // circles per row of the grid
constexpr double walk_spacing = 20.0;  // blocks between circle centres
constexpr double walk_height = 70.0;

}  // namespace

std::string join_text(std::string_view name, const std::optional<std::string>& pass) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("t");
    w.string("join");
    w.key("name");
    w.string(name);
    // An empty password that was given is still written, as "pass":""; just a missing one drops
    // the key.
    if (pass) {
        w.key("pass");
        w.string(*pass);
    }
    w.end_object();
    return out;
}

std::string pos_text(const Pose& p) {
    std::string out;
    out.reserve(96);
    JsonWriter w(out);
    w.begin_object();
    w.key("t");
    w.string("pos");
    w.key("d");
    w.string("over");
    w.key("x");
    w.number(p.x);
    w.key("y");
    w.number(p.y);
    w.key("z");
    w.number(p.z);
    w.key("yw");
    w.number(p.yw);
    w.key("pt");
    w.number(p.pt);
    w.end_object();
    return out;
}

std::string set_text(std::int32_t x, std::int32_t y, std::int32_t z, std::uint16_t id) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("t");
    w.string("set");
    w.key("d");
    w.string("over");
    w.key("x");
    w.integer(x);
    w.key("y");
    w.integer(y);
    w.key("z");
    w.integer(z);
    w.key("id");
    w.unsigned_integer(id);
    w.end_object();
    return out;
}

std::string chat_text(std::string_view msg) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("t");
    w.string("chat");
    w.key("msg");
    w.string(msg);
    w.end_object();
    return out;
}

std::string ping_text(double ts_ms) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("t");
    w.string("ping");
    w.key("ts");
    w.number(ts_ms);
    w.end_object();
    return out;
}

Pose walk_pose(unsigned index, double seconds) {
    // Index 33 falls in column 1 of row 1, which puts its centre at (20, 20).
    const double cx = static_cast<double>(index % walk_columns) * walk_spacing;
    const double cz = static_cast<double>(index / walk_columns) * walk_spacing;
    const double a = walk_speed * seconds + static_cast<double>(index);  // phases differ per player
    // a + pi/2 is the tangent's angle in the direction of walking; fmod keeps it below a full turn
    // however long the run. Player 0 at second 0 gets x 8, z 0, yaw pi/2.
    return {cx + walk_radius * std::cos(a), walk_height, cz + walk_radius * std::sin(a),
            std::fmod(a + std::numbers::pi / 2, 2 * std::numbers::pi), 0.0};
}

}  // namespace tessaly::load
