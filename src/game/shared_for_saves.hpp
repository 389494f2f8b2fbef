// A part of the world that the hub changes while saves may still be writing
// it out on the saver's thread. A save shares the part as it stands; the
// hub's first change after that goes to a copy of its own, so what a save
// holds never changes under it, and a save copies nothing under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace tessaly {

// The owner counts the snapshots it has handed out ("shares"): a part made
// or copied at one count may be shared as soon as the count moves on.
template <class T>
class SharedForSaves {
public:
    SharedForSaves() = default;  // nothing yet: made at the first change
    SharedForSaves(T value, std::uint64_t shares)
        : value_(std::make_shared<T>(std::move(value))), made_at_(shares) {}

    // Null while nothing was made.
    const T* get() const { return value_.get(); }

    // For changing: copied first when a snapshot taken since may hold it.
    T& change(std::uint64_t shares) {
        if (!value_)
            value_ = std::make_shared<T>();
        else if (made_at_ != shares)
            value_ = std::make_shared<T>(std::as_const(*value_));
        made_at_ = shares;
        return *value_;
    }

    // For a snapshot; the owner counts it before its next change.
    std::shared_ptr<const T> share() const { return value_; }

private:
    std::shared_ptr<T> value_;
    std::uint64_t made_at_ = 0;
};

}  // namespace tessaly
