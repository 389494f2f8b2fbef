#include "game/game_messages.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "game/game_handlers.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

Player* find_player(Hub& hub, std::uint32_t pid) {
    auto found = hub.players.find(pid);
    return found == hub.players.end() ? nullptr : &found->second;
}

void on_pos(Hub& hub, client::Pos& msg, std::uint32_t own_pid) {
    Player* player = find_player(hub, own_pid);
    if (!player) return;
    player->d = std::move(msg.d);
    player->x = msg.x;
    player->y = msg.y;
    player->z = msg.z;
    player->yw = msg.yw;
    player->pt = msg.pt;
    player->snap_entry();  // written now, so the tick only joins the elements
}

void on_set(Hub& hub, const client::Set& msg, std::uint32_t own_pid) {
    if (!hub.apply_edit(msg.d, msg.x, msg.y, msg.z, msg.id)) return;
    hub.broadcast(server::Set{msg.d, msg.x, msg.y, msg.z, msg.id, own_pid}, own_pid);
}

void on_chat(Hub& hub, client::Chat& msg, std::uint32_t own_pid) {
    const Player* player = find_player(hub, own_pid);
    if (!player) return;
    hub.broadcast(server::Chat{own_pid, player->name, std::move(msg.msg)});
}

void on_state(Hub& hub, client::State& msg, std::uint32_t own_pid) {
    const Player* player = find_player(hub, own_pid);
    if (!player) return;
    hub.states.insert_or_assign(player->name_key, std::move(msg.data));
    hub.mark_dirty();
}

// One overload per message kind.
struct Dispatch {
    Hub& hub;
    std::uint32_t own_pid;
    const OutboxPtr& own;

    void operator()(client::Pos& m) const { on_pos(hub, m, own_pid); }
    void operator()(client::Set& m) const { on_set(hub, m, own_pid); }
    void operator()(client::Chat& m) const { on_chat(hub, m, own_pid); }
    void operator()(client::State& m) const { on_state(hub, m, own_pid); }
    void operator()(client::Hit& m) const { handlers::on_hit(hub, m, own_pid); }
    void operator()(client::Died& m) const { handlers::on_died(hub, m, own_pid); }
    void operator()(client::Drop& m) const { handlers::on_drop(hub, m); }
    void operator()(client::Take& m) const { handlers::on_take(hub, m, own_pid); }
    // Normally answered before the lock; answered the same way here.
    void operator()(client::Ping& m) const {
        own->send(make_text(encode_server_msg(server::Pong{m.ts})));
    }
    // A join of an admitted player changes nothing and gets no reply.
    void operator()(client::Join&) const {}
};

}  // namespace

bool is_accepted_dimension(std::string_view d) {
    return std::find(accepted_dimensions.begin(), accepted_dimensions.end(), d) !=
           accepted_dimensions.end();
}

bool check_before_lock(ClientMsg& msg) {
    if (auto* set = std::get_if<client::Set>(&msg)) return is_accepted_dimension(set->d);
    if (auto* chat = std::get_if<client::Chat>(&msg)) {
        chat->msg.resize(first_scalars(chat->msg, max_chat_scalars).size());
        return !is_blank(chat->msg);
    }
    if (auto* hit = std::get_if<client::Hit>(&msg)) return std::isfinite(hit->dmg) && hit->dmg > 0;
    if (auto* drop = std::get_if<client::Drop>(&msg)) {
        return is_accepted_dimension(drop->d) && std::isfinite(drop->x) && std::isfinite(drop->y) &&
               std::isfinite(drop->z) && drop->n >= 1;
    }
    return true;
}

void handle_game_message(Hub& hub, ClientMsg& msg, std::uint32_t own_pid, const OutboxPtr& own) {
    if (!check_before_lock(msg)) return;
    std::visit(Dispatch{hub, own_pid, own}, msg);
}

}  // namespace tessaly
