/*
 * Applies one decoded client message to the hub, or drops it without a reply. check_before_lock
 * judges a message by its own values and never touches the hub; handle_game_message runs it first,
 * then dispatches on the message's type, to the functions here or to the handlers namespace.
 * Functions here that need the sender's player entry do nothing when its pid has none. Messages
 * are taken by reference and may be cut or moved from, so their contents are spent afterwards.
 */
#include "connection/game_messages.hpp"

#include "connection/game_handlers.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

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
}

// The broadcast follows only an edit that apply_edit accepted, so clients are not told of one the
// hub turned down.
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
    // Kept under name_key, not the pid; a later state replaces the earlier one whole.
    hub.states.insert_or_assign(player->name_key, std::move(msg.data));
    hub.dirty = true;
}

}  // namespace

bool is_accepted_dimension(std::string_view d) {
    return std::find(accepted_dimensions.begin(), accepted_dimensions.end(), d) !=
           accepted_dimensions.end();
}

bool check_before_lock(ClientMsg& msg) {
    if (auto* set = std::get_if<client::Set>(&msg)) return is_accepted_dimension(set->d);
    if (auto* chat = std::get_if<client::Chat>(&msg)) {
        // The size is in bytes but comes from first_scalars, so the cut falls between characters.
        // Blankness is judged after the cut: a message whose kept part is blank is dropped even if
        // words follow it.
        chat->msg.resize(first_scalars(chat->msg, max_chat_scalars).size());
        return !is_blank(chat->msg);
    }
    // The comparison refuses zero, negative numbers and NaN, but infinity would pass it, so
    // isfinite is needed too.
    if (auto* hit = std::get_if<client::Hit>(&msg)) return std::isfinite(hit->dmg) && hit->dmg > 0;
    if (auto* drop = std::get_if<client::Drop>(&msg)) {
        return is_accepted_dimension(drop->d) && std::isfinite(drop->x) &&
               std::isfinite(drop->y) && std::isfinite(drop->z) && drop->n >= 1;
    }
    return true;
}

void handle_game_message(Hub& hub, ClientMsg& msg, std::uint32_t own_pid, const OutboxPtr& own) {
    if (!check_before_lock(msg)) return;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The chain has no final else: an alternative added to ClientMsg compiles and is
            // silently ignored until it gets a branch here.
            if constexpr (std::is_same_v<M, client::Pos>) on_pos(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::Set>) on_set(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::Chat>) on_chat(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::State>) on_state(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::Hit>) handlers::on_hit(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::Died>) handlers::on_died(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::Drop>) handlers::on_drop(hub, m);
            else if constexpr (std::is_same_v<M, client::Take>) handlers::on_take(hub, m, own_pid);
            else if constexpr (std::is_same_v<M, client::Ping>) {
                // Normally answered before the lock; answered the same way here.
                own->send(make_text(encode_server_msg(server::Pong{m.ts})));
            }
            // A join of an admitted player changes nothing and gets no reply.
        },
        msg);
}

}  // namespace tessaly
