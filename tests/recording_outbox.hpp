// An Outbox for tests: keeps every text it is given, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "game/outbox.hpp"
#include "protocol/json_tree.hpp"

namespace tessaly::testkit {

class RecordingOutbox : public Outbox {
public:
    void send(SharedText text) override {
        std::lock_guard lock(mutex_);
        texts_.push_back(text->str());
    }

    void disconnect() override {
        std::lock_guard lock(mutex_);
        ++disconnects_;
    }

    // A polite close: kept after the texts, as "close CODE REASON".
    void close(std::uint16_t code, std::string reason) override {
        std::lock_guard lock(mutex_);
        closes_.push_back("close " + std::to_string(code) + " " + reason);
    }

    std::vector<std::string> closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }

    // How often the hub asked to end this connection.
    std::size_t disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }

    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

    // The texts so far, forgetting them, so a test can look at one step at a time.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(texts_, {});
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }

    // The "t" of each text ("?" for a text that is not a tagged object).
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const auto& text : texts()) out.push_back(tag_of(text));
        return out;
    }

    static std::string tag_of(const std::string& text) {
        auto parsed = parse_json(text);
        if (const auto* node = std::get_if<JsonNode>(&parsed)) {
            if (const auto* members = node->as_object()) {
                for (const auto& [key, value] : *members) {
                    if (key == "t" && value.as_string()) return *value.as_string();
                }
            }
        }
        return "?";
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::size_t disconnects_ = 0;
    std::vector<std::string> closes_;
};

inline std::shared_ptr<RecordingOutbox> make_recording_outbox() {
    return std::make_shared<RecordingOutbox>();
}

}  // namespace tessaly::testkit
