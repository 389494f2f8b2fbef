// "hit" and "died": relayed between players; the server keeps no health.
#include <algorithm>
#include <cmath>
#include <string>

#include "game/game_handlers.hpp"
#include "game/game_messages.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly::handlers {

namespace {

double clamp_knockback(double k) {
    return std::isfinite(k) ? std::clamp(k, -max_knockback, max_knockback) : 0.0;
}

}  // namespace

void on_hit(Hub& hub, const client::Hit& msg, std::uint32_t own_pid) {
    if (msg.target == own_pid) return;
    auto attacker = hub.players.find(own_pid);
    auto target = hub.players.find(msg.target);
    if (attacker == hub.players.end() || target == hub.players.end()) return;
    const Player& a = attacker->second;
    const Player& t = target->second;
    if (a.d != t.d) return;
    const double dx = t.x - a.x, dy = t.y - a.y, dz = t.z - a.z;
    const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Written as "within reach" so that a non-finite position never reaches.
    if (!(distance <= (msg.r ? ranged_reach : melee_reach))) return;
    server::Hit hit{own_pid, std::min(msg.dmg, max_hit_damage), clamp_knockback(msg.kx),
                    clamp_knockback(msg.kz)};
    t.outbox->send(make_text(encode_server_msg(hit)));
}

void on_died(Hub& hub, const client::Died& msg, std::uint32_t own_pid) {
    auto dead = hub.players.find(own_pid);
    if (dead == hub.players.end()) return;
    std::string text;
    auto killer = hub.players.find(msg.by);
    if (msg.by != own_pid && killer != hub.players.end()) {
        text = "\u2694 " + dead->second.name + " was slain by " + killer->second.name;
    } else {
        text = "\u2620 " + dead->second.name + " died";
    }
    hub.broadcast(server::Sys{std::move(text)});
    hub.broadcast(server::PDead{own_pid}, own_pid);
}

}  // namespace tessaly::handlers
