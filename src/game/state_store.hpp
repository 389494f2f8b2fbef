// The players' saved states, by name key. A long-lived world holds one for
// every player it has seen, too many to copy under the hub's lock for a
// save: they live in shards that a save shares as they stand
// (shared_for_saves.hpp), and a state changed after that copies only its
// own shard. Their total size is counted, so that strangers joining under
// ever new names cannot grow the world without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/world_writer.hpp"
#include "game/shared_for_saves.hpp"
#include "protocol/json_value.hpp"

namespace tessaly {

// The most kept states may take by default: thousands of players' states of a
// few KiB, far below a small machine's memory.
inline constexpr std::size_t default_states_limit = std::size_t{64} << 20;

class StateStore {
public:
    StateStore& operator=(std::map<std::string, Json> states);

    // The state kept for a name key, or null.
    const Json* find(const std::string& name_key) const;
    void insert_or_assign(const std::string& name_key, Json state);
    std::size_t size() const { return size_; }

    // What the kept states take: each one's name key and compact text.
    std::size_t bytes() const { return bytes_; }
    // Keeps the state as insert_or_assign does, unless it does not fit:
    // a name with no kept state only while bytes() stays within `limit`; a
    // kept name's state also when it is no larger than the one it replaces,
    // or bytes() stays within `limit` and a reserve of an eighth of it, so
    // that players already in the world go on saving at the bound. False
    // when it was not kept.
    // `text_size`: the state's text as json_text_size gives it, when known (else 0).
    bool keep(const std::string& name_key, Json state, std::size_t limit,
              std::size_t text_size = 0);

    // Every shard that holds a state, for a save on another thread.
    SharedStates share();

    // Equal when they keep the same states, however sharded or shared: what a
    // save and its load must keep (the tests of both hold them to it).
    friend bool operator==(const StateStore& a, const StateStore& b);
    friend bool operator==(const StateStore& a, const std::map<std::string, Json>& b);

private:
    static constexpr std::size_t shard_count = 256;

    static std::size_t shard_of(const std::string& name_key);
    void assign(const std::string& name_key, Json state, std::size_t size);

    std::vector<SharedForSaves<StateShard>> shards_ =
        std::vector<SharedForSaves<StateShard>>(shard_count);
    std::uint64_t shares_ = 0;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::size_t> sizes_;  // each kept state's part of bytes_
};

}  // namespace tessaly
