// The operator's bans: the check at a join, the changes, and their way to
// the bans file.
#include "game/admission.hpp"
#include "game/hub.hpp"

#include <exception>
#include <utility>

#include "disk/world_saver.hpp"
#include "protocol/console.hpp"

namespace tessaly {

namespace {

// How kick names a player by id: "#PID".
std::string pid_word(std::uint32_t pid) {
    std::string word = "#";
    word += std::to_string(pid);
    return word;
}

}  // namespace

std::string banned_text(std::string_view reason) {
    std::string text(deny_banned);
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

void Hub::install_bans(Bans bans, std::filesystem::path path) {
    bans_ = std::move(bans);
    bans_path_ = std::move(path);
}

std::optional<std::string> Hub::ban_refusal(const std::string& name_key,
                                            const std::string& peer) const {
    if (auto named = bans_.names.find(name_key); named != bans_.names.end())
        return banned_text(named->second.reason);
    if (bans_.addresses.empty()) return std::nullopt;
    const auto address = bans_.addresses.find(ban_address_key(peer).value_or(peer));
    if (address != bans_.addresses.end()) return banned_text(address->second.reason);
    return std::nullopt;
}

const Player* Hub::ban_name(const std::string& key, NameBan ban) {
    const std::string reason = banned_text(ban.reason);
    bans_.names.insert_or_assign(key, std::move(ban));
    write_bans();
    for (const auto& [pid, player] : players_)
        if (player.name_key == key) return kick(pid_word(pid), reason);
    return nullptr;
}

std::vector<const Player*> Hub::ban_address(const std::string& key, AddressBan ban) {
    const std::string reason = banned_text(ban.reason);
    bans_.addresses.insert_or_assign(key, std::move(ban));
    write_bans();
    std::vector<const Player*> kicked;
    for (const auto& [pid, player] : players_) {
        if (ban_address_key(player.address).value_or(player.address) == key)
            kicked.push_back(kick(pid_word(pid), reason));
    }
    return kicked;
}

bool Hub::unban_name(const std::string& key) {
    if (bans_.names.erase(key) == 0) return false;
    write_bans();
    return true;
}

bool Hub::unban_address(const std::string& key) {
    if (bans_.addresses.erase(key) == 0) return false;
    write_bans();
    return true;
}

bool Hub::when_bans_written(std::function<void(bool written)> told) {
    if (!bans_path_ || !saves_.saver) return false;
    // After the writes asked before it: the last of them holds every change.
    saves_.saver->run([told = std::move(told), written = bans_written_] { told(*written); });
    return true;
}

void Hub::write_bans() {
    if (!bans_path_ || !saves_.saver) return;
    // The whole list as it stands now; the saver writes the changes in order.
    saves_.saver->run([document = bans_document(bans_), path = *bans_path_, written = bans_written_] {
        std::string error;
        *written = false;
        try {
            if (write_bans_file(path, document, error)) {
                *written = true;
                return;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        console_warning("WARNING: The bans could not be written to " + path.string() + " (" +
                        error + ") \u2013 the change holds until the server stops and is lost " +
                        "at restart");
    });
}

}  // namespace tessaly
