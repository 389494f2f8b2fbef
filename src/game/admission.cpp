#include "game/admission.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "protocol/server_msg.hpp"
#include "protocol/unicode.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace {

void send_to(const OutboxPtr& own, const ServerMsg& msg) {
    own->send(make_text(encode_server_msg(msg)));
}

std::optional<std::uint32_t> deny(const OutboxPtr& own, std::string_view text) {
    send_to(own, server::Deny{std::string(text)});
    return std::nullopt;
}

// Says once, when it begins, that guessing has held a name back.
void report_holds(const LoginGuard::Began& began, const std::string& name,
                  const std::string& peer) {
    const std::string who = "Too many wrong passwords for " + console_safe(name) + " from ";
    if (began.from_address) {
        console_line(who + console_safe(peer) + " \u2013 joins refused for a minute");
    }
    if (began.everywhere) {
        console_line(who + "several addresses, the last from " + console_safe(peer) +
                     " \u2013 joins refused from every address for a minute");
    }
}

// The reason to refuse this join, or nothing when it may go ahead.
std::optional<std::string_view> refusal(Hub& hub, const std::string& name,
                                        const std::string& name_key, const std::string& pass,
                                        const std::string& peer) {
    if (!hub.open) {
        auto entry = hub.whitelist.find(name_key);
        if (entry == hub.whitelist.end()) return deny_not_whitelisted;
        // Checked before the password, so a held-back guess learns nothing.
        if (hub.login_guard.blocked(peer, name_key)) return deny_too_many_wrong_passwords;
        if (!same_password(pass, entry->second)) {
            report_holds(hub.login_guard.record_failure(peer, name_key), name, peer);
            return deny_wrong_password;
        }
    }
    for (const auto& [pid, player] : hub.players) {
        if (player.name_key == name_key) return deny_name_playing;
    }
    return std::nullopt;
}

server::Welcome build_welcome(const Hub& hub, std::uint32_t pid, const std::string& name_key) {
    server::Welcome welcome;
    welcome.pid = pid;
    welcome.seed = hub.seed;
    welcome.time = hub.time;
    welcome.players.reserve(hub.players.size());
    for (const auto& [other, player] : hub.players) welcome.players.push_back(player.info());
    welcome.edits_json = hub.edits.json();
    welcome.drops.reserve(hub.drops.size());
    for (const auto& [gid, drop] : hub.drops) welcome.drops.push_back(drop.info);
    if (const Json* state = hub.states.find(name_key)) welcome.state = *state;
    return welcome;
}

}  // namespace

bool same_password(std::string_view given, std::string_view expected) {
    const std::size_t length = std::max(given.size(), expected.size());
    unsigned difference = given.size() != expected.size() ? 1U : 0U;
    for (std::size_t i = 0; i < length; ++i) {
        const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
        const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0U;
        difference |= a ^ b;
    }
    return difference == 0;
}

std::optional<std::uint32_t> admit(Hub& hub, const client::Join& join, const OutboxPtr& own,
                                   const std::string& peer_address) {
    std::string name(first_scalars(join.name, max_name_scalars));
    std::string name_key = to_lower_full(name);

    if (auto reason = refusal(hub, name, name_key, join.pass, peer_address)) {
        return deny(own, *reason);
    }

    const std::uint32_t pid = hub.next_pid;
    hub.next_pid = pid + 1;  // unsigned: wraps to 0

    send_to(own, build_welcome(hub, pid, name_key));
    hub.broadcast(server::PJoin{pid, name});
    console_line("[+] Player " + console_safe(name) + " (" + std::to_string(pid) + ") connected");

    Player player{
        .name = std::move(name), .pid = pid, .name_key = std::move(name_key), .outbox = own};
    hub.players.insert_or_assign(pid, std::move(player));
    return pid;
}

void leave(Hub& hub, std::uint32_t pid) {
    if (auto found = hub.players.find(pid); found != hub.players.end()) {
        const std::string name = console_safe(found->second.name);
        hub.players.erase(found);
        console_line("[-] Player " + name + " (" + std::to_string(pid) + ") disconnected");
    }
    hub.broadcast(server::PLeave{pid});
    // "World saved: " once it is; a failed save's warning stands alone.
    if (hub.players.empty() && hub.dirty && hub.world_path) hub.save_world(SavedLine::with_path);
}

}  // namespace tessaly
