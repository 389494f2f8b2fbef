// Small fixtures shared by the tests of admission, in-game messages and the tick.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "game/hub.hpp"
#include "hub_test_access.hpp"
#include "protocol/unicode.hpp"
#include "recording_outbox.hpp"

namespace tessaly::testkit {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tessaly-game-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A drop as the hub stores it: the throw's numbers are never kept.
inline DropInfo stored_info(std::uint32_t gid, std::string d, double x, double y, double z,
                            std::uint16_t item = 1, std::uint16_t n = 1,
                            std::optional<double> dur = std::nullopt) {
    DropInfo info;
    info.gid = gid;
    info.d = std::move(d);
    info.x = x;
    info.y = y;
    info.z = z;
    info.item = item;
    info.n = n;
    info.dur = dur;
    return info;
}

// Puts an admitted player straight into the hub, bypassing admission.
inline std::shared_ptr<RecordingOutbox> add_player(Hub& hub, std::uint32_t pid, std::string name,
                                                   std::string d = "over", double x = 0,
                                                   double y = 0, double z = 0) {
    auto outbox = make_recording_outbox();
    Player player;
    player.name_key = to_lower_full(name);
    player.name = std::move(name);
    player.d = std::move(d);
    player.x = x;
    player.y = y;
    player.z = z;
    player.pid = pid;
    player.outbox = outbox;
    HubTestAccess::players(hub).insert_or_assign(pid, std::move(player));
    return outbox;
}

}  // namespace tessaly::testkit
