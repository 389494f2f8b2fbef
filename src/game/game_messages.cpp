#include "game/game_messages.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "game/admission.hpp"
#include "game/hub.hpp"
#include "game/message_limits.hpp"
#include "protocol/console.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out: clang 14, which builds the fuzz targets, does not deduce it for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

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

void Hub::on_message(std::uint32_t pid, ClientMsg& msg, const OutboxPtr& own) {
    if (!check_before_lock(msg)) return;
    // Past its address's budget, a message is dropped like one past its connection's.
    if (const Player* player = find_player(pid);
        player && !address_budgets_.allow(player->budget_key, msg))
        return;
    std::visit(
        Overloaded{
            [&](client::Pos& m) { on_pos(pid, m); },
            [&](client::Set& m) { on_set(pid, m); },
            [&](client::Chat& m) { on_chat(pid, m); },
            [&](client::State& m) { on_state(pid, m); },
            [&](client::Hit& m) { on_hit(pid, m); },
            [&](client::Died& m) { on_died(pid, m); },
            [&](client::Drop& m) { on_drop(m); },
            [&](client::Take& m) { on_take(pid, m); },
            // Normally answered before the lock; answered the same way here.
            [&](client::Ping& m) {
                own->send(make_text(encode_server_msg(server::Pong{m.ts}), Delivery::at_once));
            },
            // A join of an admitted player changes nothing and gets no reply.
            [](client::Join&) {},
        },
        msg);
}

// "pos": the player's place and view, in any dimension it names.
void Hub::on_pos(std::uint32_t pid, client::Pos& msg) {
    Player* player = find_player(pid);
    if (!player) return;
    player->d = std::move(msg.d);
    player->x = msg.x;
    player->y = msg.y;
    player->z = msg.z;
    player->yw = msg.yw;
    player->pt = msg.pt;
    player->snap_entry();  // written now, so the tick only joins the elements
}

// "set": one block edit, relayed to everyone else.
void Hub::on_set(std::uint32_t pid, const client::Set& msg) {
    if (!apply_edit(msg.d, msg.x, msg.y, msg.z, msg.id)) return;
    broadcast(server::Set{msg.d, msg.x, msg.y, msg.z, msg.id, pid}, pid);
}

// "chat": to everyone, the sender included, under the sender's name.
void Hub::on_chat(std::uint32_t pid, client::Chat& msg) {
    const Player* player = find_player(pid);
    if (!player) return;
    if (op_commands_ && msg.msg.starts_with('/') && ops_.contains(player->name_key)) {
        op_commands_(pid, player->name, msg.msg.substr(1));
        return;
    }
    if (const NameBan* mute = mute_of(*player)) {
        console_line("[muted] <" + console_safe(player->name) + "> " + console_safe(msg.msg));
        tell(pid, muted_text(mute->reason, mute->until, std::chrono::system_clock::now()));
        return;
    }
    std::string line = "<";
    line += console_safe(player->name);
    line += "> ";
    line += console_safe(msg.msg);
    console_line(line);
    broadcast(server::Chat{pid, player->name, std::move(msg.msg)});
}

// "state": the player's own saved state, kept under its name key.
void Hub::on_state(std::uint32_t pid, client::State& msg) {
    const Player* player = find_player(pid);
    if (!player) return;
    if (!states_.keep(player->name_key, std::move(msg.data), states_limit_, msg.text_size)) {
        if (!states_full_) {
            states_full_ = true;
            console_warning("WARNING: Saved player states have reached states_max_mib (" +
                            std::to_string(states_limit_ >> 20) +
                            " MiB) \u2013 states of new players are not kept until there is room");
        }
        return;
    }
    changed();
    note_states_room();
}

void Hub::set_states_limit(std::size_t bytes) {
    states_limit_ = bytes;
    note_states_room();
}

void Hub::note_states_room() {
    // Room again once any state one message can bring would fit.
    if (states_full_ && states_.bytes() + max_state_text <= states_limit_) states_full_ = false;
}

}  // namespace tessaly
