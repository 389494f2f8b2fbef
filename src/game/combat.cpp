// "hit" and "died": relayed between players; the server keeps no health.
#include <algorithm>
#include <cmath>
#include <string>

#include "game/game_messages.hpp"
#include "game/hub.hpp"
#include "protocol/console.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {

namespace {

double clamp_knockback(double k) {
    return std::isfinite(k) ? std::clamp(k, -max_knockback, max_knockback) : 0.0;
}

}  // namespace

// "hit": to its target only, when the target is within reach in the same dimension.
void Hub::on_hit(std::uint32_t pid, const client::Hit& msg) {
    if (msg.target == pid) return;
    const Player* a = find_player(pid);
    const Player* t = find_player(msg.target);
    if (!a || !t) return;
    if (a->d != t->d) return;
    const double dx = t->x - a->x, dy = t->y - a->y, dz = t->z - a->z;
    const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Written as "within reach" so that a non-finite position never reaches.
    if (!(distance <= (msg.r ? ranged_reach : melee_reach))) return;
    server::Hit hit{pid, std::min(msg.dmg, max_hit_damage), clamp_knockback(msg.kx),
                    clamp_knockback(msg.kz)};
    t->outbox->send(make_text(encode_server_msg(hit)));
}

// "died": a system line to everyone, "pdead" to everyone else.
void Hub::on_died(std::uint32_t pid, const client::Died& msg) {
    const Player* dead = find_player(pid);
    if (!dead) return;
    std::string text;
    const Player* killer = find_player(msg.by);
    if (msg.by != pid && killer) {
        text = "\u2694 " + dead->name + " was slain by " + killer->name;
    } else {
        text = "\u2620 " + dead->name + " died";
    }
    console_line(console_safe(text));
    broadcast(server::Sys{std::move(text)});
    broadcast(server::PDead{pid}, pid);
}

}  // namespace tessaly
