/*
 * Carries the hub's basic state operations: naming the chunk and cell of a block, caching each
 * player's snapshot text, sending to players, and recording block edits. An accepted edit goes
 * into the edit store and then through changed(), which marks the world dirty and advances the
 * change count. Sending walks the player map and hands one shared text to each outbox. No lock is
 * taken here, so the caller must already hold the hub.
 */
#include "game/hub.hpp"

#include <bit>
#include <exception>
#include <utility>

namespace tessaly {

std::string chunk_key(std::int32_t x, std::int32_t z) {
    // Arithmetic shifts floor towards minus infinity: block -1 lies in chunk -1.
    std::string key = std::to_string(x >> 4);
    key += ',';
    key += std::to_string(z >> 4);
    return key;
}

// Masking the unsigned value wraps negative coordinates into the chunk: block (-1, 2, 17) gives 2
// * 256 + 1 * 16 + 15 = 543.
std::uint32_t cell_index(std::int32_t x, std::int32_t y, std::int32_t z) {
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    const auto uz = static_cast<std::uint32_t>(z);
    return uy * 256u + (uz & 15u) * 16u + (ux & 15u);
}

// The returned reference points into the cache, so a later rewrite changes the text behind it.
const std::string& Player::snap_entry() const {
    const std::array<std::uint64_t, 5> pose = {
        std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y),
        std::bit_cast<std::uint64_t>(z), std::bit_cast<std::uint64_t>(yw),
        std::bit_cast<std::uint64_t>(pt)};
    SnapEntry& cache = snap_cache;
    if (!cache.written || cache.pid != pid || cache.pose != pose || cache.d != d) {
        cache.text.clear();
        append_snap_entry(cache.text, pid, d, x, y, z, yw, pt);
        cache.pid = pid;
        cache.d = d;
        cache.pose = pose;
        cache.written = true;
    }
    return cache.text;
}

Hub::Hub(std::map<std::string, std::string> whitelist, bool open, std::uint32_t seed,
         std::optional<std::filesystem::path> world_path)
    : world_path_(std::move(world_path)),
      whitelist_(std::move(whitelist)),
      open_(open),
      seed_(seed) {}

void Hub::link_saves(SaveLink saves) {
    saves_ = std::move(saves);
}

void Hub::changed() {
    dirty_ = true;
    ++changes_;
}

Player* Hub::find_player(std::uint32_t pid) {
    auto found = players_.find(pid);
    return found == players_.end() ? nullptr : &found->second;
}

void Hub::broadcast(const ServerMsg& msg, std::optional<std::uint32_t> except) {
    // Serialised lazily, so a broadcast nobody receives costs nothing.
    SharedText text;
    for (auto& [pid, player] : players_) {
        if (except && pid == *except) continue;
        if (!player.outbox) continue;
        if (!text) {
            try {
                // Encoding happens before the first send, so a failure cannot leave some players
                // with the message and others without.
                text = make_text(encode_server_msg(msg));
            } catch (const std::exception&) {
                return;  // an unwritable message reaches nobody
            }
        }
        player.outbox->send(text);
    }
}

void Hub::broadcast_text(const SharedText& text, std::optional<std::uint32_t> except) {
    for (auto& [pid, player] : players_) {
        if (except && pid == *except) continue;
        if (player.outbox) player.outbox->send(text);
    }
}

bool Hub::apply_edit(std::string_view d, std::int32_t x, std::int32_t y, std::int32_t z,
                     std::uint16_t id) {
    // Tested before chunk() is called, which would create a missing chunk and forget the kept JSON
    // even for a refused height.
    if (y < 1 || y > 95) return false;
    edits_.chunk(std::string(d), chunk_key(x, z)).insert_or_assign(cell_index(x, y, z), id);
    changed();
    return true;
}

}  // namespace tessaly
