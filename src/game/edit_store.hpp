// The hub's block edits, and their JSON text kept until they change.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "protocol/edits.hpp"

namespace tessaly {

// Every join's "welcome" and every save carry all the edits as one JSON
// object: on a world of a million edits that is 13 MB and tens of
// milliseconds under the hub's lock. The store writes it once and keeps it;
// every way to change the edits forgets it, so it is never stale.
class EditStore {
public:
    EditStore() = default;
    EditStore& operator=(Edits edits) {
        edits_ = std::move(edits);
        json_.reset();
        return *this;
    }

    const Edits& map() const { return edits_; }
    Edits::const_iterator begin() const { return edits_.begin(); }
    Edits::const_iterator end() const { return edits_.end(); }
    bool empty() const { return edits_.empty(); }

    // Access for changing; the kept text is forgotten.
    Edits& change() {
        json_.reset();
        return edits_;
    }
    std::map<std::string, ChunkEdits>& operator[](const std::string& dimension) {
        return change()[dimension];
    }
    void clear() { change().clear(); }

    // The edits' JSON text (protocol/edits_json.hpp), written now unless kept.
    std::shared_ptr<const std::string> json() const;
    // The text when it is kept, else null: for a writer that would rather
    // write the edits into its own text than keep a second copy of them.
    const std::string* kept_json() const { return json_.get(); }

    friend bool operator==(const EditStore& a, const EditStore& b) { return a.edits_ == b.edits_; }
    friend bool operator==(const EditStore& a, const Edits& b) { return a.edits_ == b; }

private:
    Edits edits_;
    mutable std::shared_ptr<const std::string> json_;
};

}  // namespace tessaly
