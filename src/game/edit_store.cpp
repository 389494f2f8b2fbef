#include "game/edit_store.hpp"

#include "protocol/edits_json.hpp"
#include "protocol/json_writer.hpp"

namespace tessaly {

std::shared_ptr<const std::string> EditStore::json() const {
    if (!json_) {
        std::string text;
        text.reserve(edits_size_hint(edits_));
        JsonWriter out(text);
        write_edits(out, edits_);
        json_ = std::make_shared<const std::string>(std::move(text));
    }
    return json_;
}

}  // namespace tessaly
