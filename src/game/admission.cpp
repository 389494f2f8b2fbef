#include "game/admission.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "game/hub.hpp"
#include "protocol/console.hpp"
#include "protocol/metrics.hpp"
#include "protocol/name_skeleton.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

// A welcome, a deny or a kick's reason: none of them waits for a batch.
void send_to(const OutboxPtr& own, const ServerMsg& msg) {
    own->send(make_text(encode_server_msg(msg), Delivery::at_once));
}

std::optional<std::uint32_t> deny(const OutboxPtr& own, DenyReason reason, std::string text) {
    metrics::server_metrics().denied(reason);
    send_to(own, server::Deny{std::move(text)});
    return std::nullopt;
}

// Says once, when it begins, that guessing has held a name back.
void report_holds(const LoginGuard::Began& began, const std::string& name,
                  const std::string& peer) {
    const std::string who = "Too many wrong passwords for " + console_safe(name) + " from ";
    // The two flags are independent, so one failure can print both lines.
    if (began.from_address) {
        console_line(who + console_safe(peer) + " \u2013 joins refused for a minute");
    }
    if (began.everywhere) {
        console_line(who + "several addresses, the last from " + console_safe(peer) +
                     " \u2013 joins refused from every address for a minute");
    }
}

// A joined name as the game shows it: its first max_name_scalars scalar
// values, case and spaces kept.
std::string shown_name(std::string_view joined) {
    return std::string(first_scalars(joined, max_name_scalars));
}

}  // namespace

bool same_password(std::string_view given, std::string_view expected) {
    const std::size_t length = std::max(given.size(), expected.size());
    // The length check has to be part of the result: "ab" against "ab" plus a zero byte gives no
    // differing byte below, since missing bytes read as 0, and only this initial 1 makes them
    // unequal.
    unsigned difference = given.size() != expected.size() ? 1U : 0U;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
        const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0U;
        difference |= a ^ b;
    }
    return difference == 0;
}

std::optional<DenyReason> Hub::refusal(const std::string& name_key, const std::string& pass,
                                       const std::string& peer, const std::string& budget,
                                       LoginGuard::Began& began) {
    // The order: the name's own checks, the limits, then the password, so
    // that a full server takes no guesses and a stranger learns nothing of it.
    const auto entry = open_ ? whitelist_.end() : whitelist_.find(name_key);
    if (!open_ && entry == whitelist_.end()) return DenyReason::whitelist;
    if (max_players_ != 0 && players_.size() >= max_players_) return DenyReason::full;
    if (address_budgets_.full(budget)) return DenyReason::address_full;
    if (!open_) {
        // Checked before the password, so a held-back guess learns nothing.
        if (login_guard_.blocked(peer, name_key)) return DenyReason::throttled;
        if (!same_password(pass, entry->second)) {
            began = login_guard_.record_failure(peer, name_key);
            return DenyReason::password;
        }
    }
    for (const auto& [pid, player] : players_) {
        if (player.name_key == name_key) return DenyReason::name_playing;
    }
    // In open mode anyone may bring any name, and every name may keep a state
    // for good; whitelisted names are the operator's own.
    if (open_ && !states_.find(name_key) && !address_budgets_.brought_lately(budget, name_key) &&
        address_budgets_.new_names_spent(budget))
        return DenyReason::new_names;
    return std::nullopt;
}

// Applies to later joins; players already in the game are not checked again.
void Hub::set_admission(std::map<std::string, std::string> whitelist, bool open) {
    whitelist_ = std::move(whitelist);
    open_ = open;
}

server::Welcome Hub::welcome_for(std::uint32_t pid, const std::string& name_key) const {
    server::Welcome welcome;
    welcome.pid = pid;
    welcome.seed = seed_;
    welcome.time = time_;
    welcome.players.reserve(players_.size());
    // The newcomer is not in this list, because on_join() stores the player after building the
    // welcome.
    for (const auto& [other, player] : players_) welcome.players.push_back(player.info());
    welcome.edits_json = edits_.json();
    welcome.drops.reserve(drops_.size());
    for (const auto& [gid, drop] : drops_) welcome.drops.push_back(drop.info);
    // Without a saved state under this key, the welcome's state keeps its default.
    if (const Json* state = states_.find(name_key)) welcome.state = *state;
    return welcome;
}

std::optional<std::uint32_t> Hub::on_join(const client::Join& join, const OutboxPtr& own,
                                          const std::string& peer_address) {
    std::string name = shown_name(join.name);
    std::string name_key = to_lower_full(name);
    std::string skeleton = name_skeleton(name);

    // Before any password: a banned player learns nothing about it.
    std::string banned_look_alike;
    std::optional<std::string> refused =
        ban_refusal(name_key, skeleton, peer_address, banned_look_alike);
    std::optional<DenyReason> why;
    if (refused) why = DenyReason::banned;
    std::string budget = budget_key(peer_address);
    LoginGuard::Began began;
    if (!why) {
        why = refusal(name_key, join.pass, peer_address, budget, began);
        if (why) refused = std::string(deny_text(*why));
    }
    if (why) {
        // The joins a password hold refuses were announced with the hold, once,
        // and so are the new names an address may not bring in.
        if (*why == DenyReason::new_names) {
            if (address_budgets_.first_new_name_refusal(budget))
                console_line("Too many new names from " + console_safe(peer_address) +
                             " \u2013 joins under names never seen before refused from it for now");
        } else if (*why != DenyReason::throttled) {
            std::string line = "[!] Join refused for " + console_safe(name) + " from " +
                               console_safe(peer_address) + ": " + console_safe(*refused);
            if (!banned_look_alike.empty())
                line += " (looks like the banned " + console_safe(banned_look_alike) + ")";
            console_line(line);
        }
        report_holds(began, name, peer_address);  // after the refusal that began them
        return deny(own, *why, std::move(*refused));
    }
    if (!open_) login_guard_.record_admission(peer_address, name_key);
    address_budgets_.joined(
        budget,
        open_ && !states_.find(name_key) && !address_budgets_.brought_lately(budget, name_key),
        name_key);

    const std::uint32_t pid = next_pid_;
    next_pid_ = pid + 1;  // unsigned: wraps to 0

    send_to(own, welcome_for(pid, name_key));
    if (!motd_.empty()) send_to(own, server::Sys{motd_});
    broadcast(server::PJoin{pid, name});
    console_line("[+] Player " + console_safe(name) + " (" + std::to_string(pid) + ") connected");

    Player player{.name = std::move(name),
                  .pid = pid,
                  .name_key = std::move(name_key),
                  .skeleton = std::move(skeleton),
                  .outbox = own,
                  .address = peer_address,
                  .budget_key = std::move(budget),
                  .joined = std::chrono::steady_clock::now()};
    players_.insert_or_assign(pid, std::move(player));
    metrics::server_metrics().joins.add();
    return pid;
}

void Hub::on_leave(std::uint32_t pid) {
    if (auto found = players_.find(pid); found != players_.end()) {
        const std::string name = console_safe(found->second.name);
        address_budgets_.left(found->second.budget_key);
        players_.erase(found);
        console_line("[-] Player " + name + " (" + std::to_string(pid) + ") disconnected");
    }
    broadcast(server::PLeave{pid});
    // "World saved: " once it is; a failed save's warning stands alone.
    if (players_.empty() && dirty_ && world_path_) save({.cause = SaveCause::last_leave});
}

const Player* Hub::find_player_for(std::string_view who) const {
    if (who.size() > 1 && who.front() == '#') {
        std::uint32_t pid = 0;
        const auto digits = who.substr(1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error == std::errc{} && end == digits.data() + digits.size()) {
            const auto found = players_.find(pid);
            return found == players_.end() ? nullptr : &found->second;
        }
    }
    const std::string key = to_lower_full(shown_name(who));
    for (const auto& [pid, player] : players_)
        if (player.name_key == key) return &player;
    return nullptr;
}

const Player* Hub::kick(std::uint32_t pid, std::string_view reason) {
    const auto found = players_.find(pid);
    if (found == players_.end()) return nullptr;
    const Player* player = &found->second;
    if (player->outbox) {
        // Told in the game, then in the Close, for clients that show only one.
        const std::string text(reason.empty() ? kicked_without_reason : reason);
        send_to(player->outbox, server::Sys{text});
        player->outbox->close(kick_close_code, text);
    }
    return player;
}

const Player* Hub::kick(std::string_view who, std::string_view reason) {
    const Player* player = find_player_for(who);
    return player ? kick(player->pid, reason) : nullptr;
}

}  // namespace tessaly
