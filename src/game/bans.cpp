// The operator's bans and mutes: the check at a join, the changes, their
// expiry, and their way to the bans file.
#include <exception>
#include <utility>

#include "disk/world_saver.hpp"
#include "game/admission.hpp"
#include "game/hub.hpp"
#include "protocol/console.hpp"
#include "protocol/name_skeleton.hpp"
#include "protocol/time_text.hpp"

namespace tessaly {

namespace {

using Clock = std::chrono::system_clock;

// A ban without an end, or one whose end cannot be read, holds.
bool ended(const std::string& until, Clock::time_point now) {
    if (until.empty()) return false;
    const auto end = parse_ban_time(until);
    // An end equal to now counts as over, in step with expire_bans, which treats an end at now as
    // due.
    return end && *end <= now;
}

std::optional<boost::asio::ip::address> address_of(const std::string& text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return address;
}

// Moves soonest to the earliest readable end in bans and never to a later one, so calls over
// several maps in turn leave the earliest of them all. Bans without a readable end are passed
// over: there is no moment to wait for.
template <class Map>
void soonest_end(const Map& bans, std::optional<Clock::time_point>& soonest) {
    for (const auto& [key, ban] : bans) {
        if (ban.until.empty()) continue;
        if (const auto end = parse_ban_time(ban.until); end && (!soonest || *end < *soonest))
            soonest = end;
    }
}

// Removes what has ended, one line each: "Ban expired: Eve".
template <class Map, class Shown>
bool remove_ended(Map& bans, Clock::time_point now, std::string_view what, Shown shown) {
    bool removed = false;
    for (auto at = bans.begin(); at != bans.end();) {
        if (ended(at->second.until, now)) {
            // Printed before the erase, which destroys the entry that shown reads.
            console_line(std::string(what) + " expired: " + console_safe(shown(*at)));
            at = bans.erase(at);
            removed = true;
        } else {
            ++at;
        }
    }
    return removed;
}

}  // namespace

std::string banned_text(std::string_view reason, std::string_view until) {
    std::string text(deny_text(DenyReason::banned));
    // An end that cannot be read is left out of the text, while ended lets such a ban hold.
    if (const auto end = parse_ban_time(until)) {
        text += " The ban ends ";
        text += moment_text(*end);
        text += '.';
    }
    if (!reason.empty()) {
        text += ' ';
        text += reason;
    }
    return text;
}

std::string muted_text(std::string_view reason, std::string_view until, Clock::time_point now) {
    std::string text = "You are muted";
    if (const auto end = parse_ban_time(until)) {
        text += " for ";
        // Rounded up to whole seconds: with 597.2 s left the player is told 598 s, and a last
        // fraction of a second does not read as zero.
        text += duration_text(std::chrono::ceil<std::chrono::seconds>(*end - now));
    }
    if (!reason.empty()) {
        text += ": ";
        text += reason;
    }
    text += '.';
    return text;
}

void Hub::install_bans(Bans bans, std::filesystem::path path) {
    bans_ = std::move(bans);
    bans_path_ = std::move(path);
    index_bans();
}

// Rebuilds what is derived from bans_: the skeleton maps for look-alikes, the network index and
// next_expiry_. It has to run after each change to bans_, or ban_refusal and mute_of would search
// by stale keys and expire_bans would wait for the wrong moment.
void Hub::index_bans() {
    banned_skeletons_.clear();
    for (const auto& [key, ban] : bans_.names) banned_skeletons_.emplace(name_skeleton(key), key);
    muted_skeletons_.clear();
    for (const auto& [key, mute] : bans_.mutes) muted_skeletons_.emplace(name_skeleton(key), key);
    network_bans_.rebuild(bans_.networks);
    // Cleared first because soonest_end only moves it earlier; the end of a ban just lifted would
    // otherwise stay.
    next_expiry_.reset();
    soonest_end(bans_.names, next_expiry_);
    soonest_end(bans_.addresses, next_expiry_);
    soonest_end(bans_.networks, next_expiry_);
    soonest_end(bans_.mutes, next_expiry_);
}

// Tries the name, then the exact address, then the networks; the first ban found to hold gives the
// text for the player, and no value means that none does. Ends are checked against the clock here
// too, so a ban stops holding on time even when expire_bans has not removed it yet.
std::optional<std::string> Hub::ban_refusal(const std::string& name_key,
                                            const std::string& skeleton, const std::string& peer,
                                            std::string& matched) const {
    const auto now = Clock::now();
    // The name as banned first, then any name that looks like it.
    auto named = bans_.names.find(name_key);
    if (named == bans_.names.end()) {
        if (const auto alike = banned_skeletons_.find(skeleton); alike != banned_skeletons_.end()) {
            named = bans_.names.find(alike->second);
            // Set only for a look-alike, so that on_join can add the banned name to its console
            // line.
            if (named != bans_.names.end()) matched = named->second.name;
        }
    }
    if (named != bans_.names.end() && !ended(named->second.until, now))
        return banned_text(named->second.reason, named->second.until);
    if (bans_.addresses.empty() && network_bans_.empty()) return std::nullopt;
    // A peer without a ban_address_key is looked up by its raw text. ban_address compares players
    // in the same way, so it kicks those whom this lookup would refuse.
    const auto address = bans_.addresses.find(ban_address_key(peer).value_or(peer));
    if (address != bans_.addresses.end() && !ended(address->second.until, now))
        return banned_text(address->second.reason, address->second.until);
    if (network_bans_.empty()) return std::nullopt;
    if (const auto ip = address_of(peer)) {
        if (const std::string* network = network_bans_.find(*ip)) {
            // at throws on a missing key, so network_bans_ must have been rebuilt since the last
            // change to bans_.networks.
            const AddressBan& ban = bans_.networks.at(*network);
            if (!ended(ban.until, now)) return banned_text(ban.reason, ban.until);
        }
    }
    return std::nullopt;
}

// The ban is in force before anyone is kicked, so a player who rejoins at once is refused. Returns
// the first player kicked, or null when nobody matches; the pointer leads into players_, where
// kick leaves the player until on_leave erases it.
const Player* Hub::ban_name(const std::string& key, NameBan ban) {
    // Built before ban is moved into the map below.
    const std::string reason = banned_text(ban.reason, ban.until);
    bans_.names.insert_or_assign(key, std::move(ban));
    index_bans();
    write_bans();
    // The name's look-alikes go too.
    const std::string skeleton = name_skeleton(key);
    std::vector<std::uint32_t> kicked;
    for (const auto& [pid, player] : players_)
        if (player.name_key == key || player.skeleton == skeleton) kicked.push_back(pid);
    const Player* first = nullptr;
    for (const std::uint32_t pid : kicked) {
        const Player* player = kick(pid, reason);
        if (!first) first = player;
    }
    return first;
}

std::vector<const Player*> Hub::ban_address(const std::string& key, AddressBan ban) {
    const std::string reason = banned_text(ban.reason, ban.until);
    bans_.addresses.insert_or_assign(key, std::move(ban));
    index_bans();
    write_bans();
    std::vector<const Player*> kicked;
    for (const auto& [pid, player] : players_) {
        if (ban_address_key(player.address).value_or(player.address) == key)
            kicked.push_back(kick(pid, reason));
    }
    return kicked;
}

std::vector<const Player*> Hub::ban_network(const std::string& key, AddressBan ban) {
    const std::string reason = banned_text(ban.reason, ban.until);
    bans_.networks.insert_or_assign(key, std::move(ban));
    index_bans();
    write_bans();
    // An index of the new network alone, because network_bans_ may answer with another banned
    // network that overlaps it.
    NetworkBans just_this;
    just_this.rebuild({{key, AddressBan{}}});
    std::vector<const Player*> kicked;
    for (const auto& [pid, player] : players_) {
        const auto ip = address_of(player.address);
        if (ip && just_this.find(*ip)) kicked.push_back(kick(pid, reason));
    }
    return kicked;
}

bool Hub::unban_name(const std::string& key) {
    // With nothing erased there is nothing to index or write, and false tells the caller that the
    // name was not banned.
    if (bans_.names.erase(key) == 0) return false;
    index_bans();
    write_bans();
    return true;
}

bool Hub::unban_address(const std::string& key) {
    if (bans_.addresses.erase(key) == 0) return false;
    index_bans();
    write_bans();
    return true;
}

// False means that on_written will not be called, as without a path or a saver nothing is written.
// Otherwise the job reads the shared result when it runs, not when it is asked for.
bool Hub::when_bans_written(std::function<void(bool written)> on_written) {
    if (!bans_path_ || !saves_.saver) return false;
    // After the writes asked before it: the last of them holds every change.
    saves_.saver->run(
        [on_written = std::move(on_written), written = bans_written_] { on_written(*written); });
    return true;
}

bool Hub::unban_network(const std::string& key) {
    if (bans_.networks.erase(key) == 0) return false;
    index_bans();
    write_bans();
    return true;
}

// Kicks nobody: it returns one player the mute now applies to, by name or by look-alike, or null.
// Nothing is stored on the player, since mute_of searches the list at each call.
const Player* Hub::mute_name(const std::string& key, NameBan mute) {
    bans_.mutes.insert_or_assign(key, std::move(mute));
    index_bans();
    write_bans();
    const std::string skeleton = name_skeleton(key);
    for (const auto& [pid, player] : players_)
        if (player.name_key == key || player.skeleton == skeleton) return &player;
    return nullptr;
}

bool Hub::unmute_name(const std::string& key) {
    if (bans_.mutes.erase(key) == 0) return false;
    index_bans();
    write_bans();
    return true;
}

// The pointer leads into bans_.mutes, so it must not be kept across a change to the mutes. Null
// means that the player may chat as far as mutes go.
const NameBan* Hub::mute_of(const Player& player) const {
    if (bans_.mutes.empty()) return nullptr;
    auto muted = bans_.mutes.find(player.name_key);
    if (muted == bans_.mutes.end()) {
        const auto alike = muted_skeletons_.find(player.skeleton);
        if (alike == muted_skeletons_.end()) return nullptr;
        muted = bans_.mutes.find(alike->second);
        if (muted == bans_.mutes.end()) return nullptr;
    }
    return ended(muted->second.until, Clock::now()) ? nullptr : &muted->second;
}

void Hub::expire_bans(Clock::time_point now) {
    // Spares the walk over all four lists until the nearest end. With ends at 14:00 and 15:00, a
    // call at 13:59 returns here; one at 14:00 removes the first, and index_bans then sets 15:00.
    if (!next_expiry_ || *next_expiry_ > now) return;
    const auto named = [](const auto& entry) { return entry.second.name; };
    const auto keyed = [](const auto& entry) { return entry.first; };
    bool removed = remove_ended(bans_.names, now, "Ban", named);
    // remove_ended stands left of the || so that it runs even when an earlier list has already
    // lost an entry.
    removed = remove_ended(bans_.addresses, now, "Ban", keyed) || removed;
    removed = remove_ended(bans_.networks, now, "Ban", keyed) || removed;
    removed = remove_ended(bans_.mutes, now, "Mute", named) || removed;
    index_bans();
    if (removed) write_bans();
}

// True means that the text was handed to the player's outbox, not that it has arrived.
bool Hub::tell(std::uint32_t pid, const std::string& text) {
    const Player* player = find_player(pid);
    if (!player || !player->outbox) return false;
    player->outbox->send(make_text(encode_server_msg(server::Sys{text})));
    return true;
}

void Hub::set_ops(std::set<std::string> ops, OpCommands run) {
    ops_ = std::move(ops);
    // An empty run keeps the commands set before, so the ops can be replaced alone.
    if (run) op_commands_ = std::move(run);
}

// The job carries its own document and path, so changes made to bans_ after this call do not alter
// what it writes; each of them queues a job of its own.
void Hub::write_bans() {
    if (!bans_path_ || !saves_.saver) return;
    // The whole list as it stands now; the saver writes the changes in order.
    saves_.saver->run([document = bans_document(bans_), path = *bans_path_,
                       written = bans_written_] {
        std::string error;
        *written = false;
        try {
            // Success returns past the warning; a false result and an exception both go on to it,
            // with *written still false for when_bans_written to report.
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
