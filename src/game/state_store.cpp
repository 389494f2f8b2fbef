/*
 * Spreads the states over hashed shards, so that a change after share() concerns one shard and not
 * the whole store. Writes end in assign(), which keeps size_, bytes_ and sizes_ in step with the
 * shards; keep() puts a size bound in front of it. Lookups go straight to the one shard a name key
 * hashes to.
 */
#include "game/state_store.hpp"

#include <functional>
#include <utility>

namespace tessaly {

namespace {

// Each (name key, state) of `entries` is in `store` with the same state.
bool holds_all(const StateStore& store, const StateShard& entries) {
    for (const auto& [name_key, state] : entries) {
        const Json* own = store.find(name_key);
        if (!own || *own != state) return false;
    }
    return true;
}

}  // namespace

std::size_t StateStore::shard_of(const std::string& name_key) {
    return std::hash<std::string>{}(name_key) % shard_count;
}

StateStore& StateStore::operator=(std::map<std::string, Json> states) {
    shards_.assign(shard_count, {});
    size_ = 0;
    bytes_ = 0;
    sizes_.clear();
    for (auto& [name_key, state] : states) insert_or_assign(name_key, std::move(state));
    return *this;
}

const Json* StateStore::find(const std::string& name_key) const {
    const StateShard* shard = shards_[shard_of(name_key)].get();
    if (!shard) return nullptr;
    auto found = shard->find(name_key);
    return found == shard->end() ? nullptr : &found->second;
}

void StateStore::insert_or_assign(const std::string& name_key, Json state) {
    // Measured before the state is moved from in the next call.
    const std::size_t size = name_key.size() + json_text_size(state);
    assign(name_key, std::move(state), size);
}

void StateStore::assign(const std::string& name_key, Json state, std::size_t size) {
    StateShard& shard = shards_[shard_of(name_key)].change(shares_);
    if (shard.insert_or_assign(name_key, std::move(state)).second) ++size_;
    std::size_t& kept = sizes_[name_key];
    // A new name key starts at 0 in sizes_, so one formula serves both cases: with bytes_ at 1000,
    // replacing 100 by 130 gives 1030.
    bytes_ = bytes_ - kept + size;
    kept = size;
}

bool StateStore::keep(const std::string& name_key, Json state, std::size_t limit,
                      std::size_t text_size) {
    const std::size_t size = name_key.size() + (text_size ? text_size : json_text_size(state));
    const auto found = sizes_.find(name_key);
    // With a limit of 800, a new name key is refused above 800 in total, a kept one that grows
    // only above 900.
    if (found == sizes_.end()) {
        if (bytes_ + size > limit) return false;
    } else if (size > found->second && bytes_ - found->second + size > limit + limit / 8) {
        return false;
    }
    assign(name_key, std::move(state), size);
    return true;
}

SharedStates StateStore::share() {
    SharedStates states;
    for (const auto& shard : shards_)
        if (shard.get() && !shard.get()->empty()) states.push_back(shard.share());
    ++shares_;
    return states;
}

bool operator==(const StateStore& a, const std::map<std::string, Json>& b) {
    // Name keys are unique on both sides, so equal counts and containment one way prove equality.
    return a.size() == b.size() && holds_all(a, b);
}

bool operator==(const StateStore& a, const StateStore& b) {
    if (a.size() != b.size()) return false;
    for (const auto& shard : a.shards_)
        if (shard.get() && !holds_all(b, *shard.get())) return false;
    return true;
}

}  // namespace tessaly
