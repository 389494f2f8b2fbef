// The players' saved states, by name key. A long-lived world holds one for
// every player it has seen, too many to copy under the hub's lock for a
// save: they live in shards that a save shares as they stand
// (shared_for_saves.hpp), and a state changed after that copies only its
// own shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/world_writer.hpp"
#include "game/shared_for_saves.hpp"
#include "protocol/json_value.hpp"

namespace tessaly {

class StateStore {
public:
    StateStore& operator=(std::map<std::string, Json> states);

    // The state kept for a name key, or null.
    const Json* find(const std::string& name_key) const;
    void insert_or_assign(const std::string& name_key, Json state);
    std::size_t size() const { return size_; }

    // Every shard that holds a state, for a save on another thread.
    SharedStates share();

    friend bool operator==(const StateStore& a, const StateStore& b);
    friend bool operator==(const StateStore& a, const std::map<std::string, Json>& b);

private:
    static constexpr std::size_t shard_count = 256;

    static std::size_t shard_of(const std::string& name_key);

    std::vector<SharedForSaves<StateShard>> shards_ =
        std::vector<SharedForSaves<StateShard>>(shard_count);
    std::uint64_t shares_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tessaly
