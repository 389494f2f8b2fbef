// One budget for the messages that all connections together have begun and
// not finished: a client may announce a message of up to max_message_size
// and send it as slowly as it likes, so many connections at once could make
// the server hold any amount of memory. Past the budget the connections that
// hold the most are cut first, so a stranger's flood ends before anyone
// else's message is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tessaly {

class PartialMessages {
public:
    using Id = std::uint64_t;
    // Called outside the registry's lock, from any thread: the connection is
    // to let go of its message and end with Close 1009.
    using Cut = std::function<void()>;

    explicit PartialMessages(std::size_t budget_bytes);

    // A connection that may hold bytes, and how to cut it.
    Id add(Cut cut);
    // What the connection holds now. Past the budget, the connections that
    // hold the most are cut (this one, maybe) until the rest fits; from then
    // on they count as holding nothing until they say otherwise.
    void hold(Id id, std::size_t bytes);
    void remove(Id id);

    std::size_t held() const;
    std::size_t budget() const { return budget_; }

private:
    struct Entry {
        std::size_t bytes = 0;
        Cut cut;
    };

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::unordered_map<Id, Entry> entries_;
    std::size_t held_ = 0;
    Id next_id_ = 1;  // 0: a connection never added
};

}  // namespace tessaly
