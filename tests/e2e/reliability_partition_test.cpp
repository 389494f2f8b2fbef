// A player whose network vanishes without a close: the server runs in one
// network namespace, the player in another joined to it by a veth pair, and
// the player's side is cut off by dropping every packet. The server must
// notice within about a minute, run the leave, and let the name join again.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/frame_socket.hpp"
#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t port = 18080;  // the namespaces are ours alone
const std::string already_playing = R"({"t":"deny","msg":"This name is already playing."})";

class ReliabilityPartition : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetnsPair::unavailable()) GTEST_SKIP() << *why;
        NetnsPair::remove_stale();
        pair_ = std::make_unique<NetnsPair>();
        dir_.write("server-config.json", R"({"seed":42,"world":""})");
        server_ = std::make_unique<ChildProcess>(ChildSpec{
            // timeout(1) ends the server even if this test is killed before its TearDown.
            .argv = {"ip", "netns", "exec", pair_->server_ns(), "timeout", "-s", "KILL", "170",
                     TESSALY_SERVER_BINARY},
            .cwd = dir_.path(),
            .env = {{"PORT", std::to_string(port)}, {"CONFIG_PATH", "server-config.json"}}});
    }
    void TearDown() override {
        server_.reset();  // killed before its namespace goes
        pair_.reset();
    }

    // A join over the server namespace's own loopback, which the cut leaves alone.
    std::optional<std::string> join_beside_server(const std::string& name) {
        std::optional<std::string> answer;
        in_netns(pair_->server_ns(), [&] {
            WsClient c(port);
            answer = c.join(name);
        });
        return answer;
    }

    TempDir dir_;
    std::unique_ptr<NetnsPair> pair_;
    std::unique_ptr<ChildProcess> server_;
};

TEST_F(ReliabilityPartition, AVanishedPlayerIsNoticedAndItsNameJoinsAgain) {
    std::unique_ptr<FrameSocket> roamer;
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                in_netns(pair_->client_ns(), [&] {
                    roamer = std::make_unique<FrameSocket>(
                        port, SocketOptions{.host = pair_->server_address()});
                });
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        5s, 50ms))
        << "the server did not come up in its namespace";
    ASSERT_TRUE(roamer->upgrade());
    ASSERT_EQ(type_of(roamer->join("Roamer")), "welcome");
    std::unique_ptr<WsClient> watcher;
    in_netns(pair_->server_ns(), [&] { watcher = std::make_unique<WsClient>(port); });
    ASSERT_EQ(type_of(watcher->join("Watcher")), "welcome");

    pair_->cut_client();
    const auto cut = Clock::now();
    EXPECT_EQ(join_beside_server("Roamer"), already_playing) << "noticed at once, which cannot be";

    // Bounded: the whole test stays within two minutes.
    const auto left =
        server_->wait_for_line(Stream::out, "[-] Player Roamer (0) disconnected", 110s);
    const double noticed = std::chrono::duration<double>(Clock::now() - cut).count();
    ASSERT_TRUE(left) << "the vanished player was never noticed";
    EXPECT_EQ(watcher->next_of("pleave", backstop), R"({"t":"pleave","pid":0})");
    EXPECT_EQ(type_of(join_beside_server("Roamer")), "welcome");
    const double rejoined = std::chrono::duration<double>(Clock::now() - cut).count();
    std::printf("vanished player noticed after %.1f s; its name joined again after %.1f s\n",
                noticed, rejoined);
    EXPECT_LT(noticed, 90.0) << "about a minute";
}

}  // namespace
}  // namespace tessaly::e2e
