/*
 * Tests two sides of the Hub without going through client messages: broadcasting and the store of
 * block edits. Broadcast tests use a Table of players whose outboxes keep the pointers they
 * receive, so they can tell a shared text from an equal copy. Edit tests call apply_edit or reach
 * into the store through HubTestAccess, then compare what the hub holds, what share() gives a save
 * and the JSON text kept in between. Those three views must agree after each change.
 */
#include "game/hub.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "hub_test_access.hpp"
#include "protocol/edits_json.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/server_msg.hpp"

namespace tessaly {
namespace {

// Keeps the very pointers it is handed, to show a broadcast copies no text.
class PointerOutbox : public Outbox {
public:
    void send(SharedText text) override { received.push_back(std::move(text)); }
    std::vector<SharedText> received;
};

// A hub with players put straight into its map, so no admission messages are waiting in their
// outboxes. The outboxes are shared with the players, which lets a test look at one even after the
// hub's player has lost it.
struct Table {
    Hub hub{{}, true, 1};
    std::map<std::uint32_t, std::shared_ptr<PointerOutbox>> outboxes;

    explicit Table(std::initializer_list<std::uint32_t> pids) {
        for (auto pid : pids) {
            auto outbox = std::make_shared<PointerOutbox>();
            Player player;
            player.pid = pid;
            player.name = "p" + std::to_string(pid);
            player.name_key = player.name;
            player.outbox = outbox;
            HubTestAccess::players(hub).emplace(pid, std::move(player));
            outboxes.emplace(pid, outbox);
        }
    }
    // The map is ordered, so the pids come out ascending and can be compared with a literal list.
    std::vector<std::uint32_t> reached() const {
        std::vector<std::uint32_t> pids;
        for (const auto& [pid, outbox] : outboxes)
            if (!outbox->received.empty()) pids.push_back(pid);
        return pids;
    }
};

TEST(HubBroadcast, OneTextSharedByEveryRecipientButTheOneLeftOut) {
    struct Case {
        std::optional<std::uint32_t> except;
        std::vector<std::uint32_t> reached;
    };
    // Pid 0 is an ordinary player; leaving nobody out is said by nullopt, not by a zero.
    const Case cases[] = {
        {std::nullopt, {0, 1, 7}},
        {1, {0, 7}},
        {99, {0, 1, 7}},  // a pid nobody holds leaves nobody out
    };
    for (const auto& c : cases) {
        Table t{0, 1, 7};
        t.hub.broadcast(server::Pong{250.0}, c.except);
        EXPECT_EQ(t.reached(), c.reached);
        const SharedText first = t.outboxes.at(c.reached.front())->received.at(0);
        EXPECT_EQ(first->str(), R"({"t":"pong","ts":250.0})");
        for (auto pid : c.reached) {
            ASSERT_EQ(t.outboxes.at(pid)->received.size(), 1u);
            // Compares addresses, not contents: equal text in a second buffer would fail.
            EXPECT_EQ(t.outboxes.at(pid)->received[0].get(), first.get()) << "pid " << pid;
        }
    }
}

TEST(HubBroadcast, TextHandedOutAsGivenAndNobodyWithoutAnOutboxIsTouched) {
    Table t{2, 3};
    // A player whose connection has no queue any more.
    HubTestAccess::players(t.hub).at(3).outbox = nullptr;
    const SharedText text = make_text("{}");
    t.hub.broadcast_text(text);
    ASSERT_EQ(t.outboxes.at(2)->received.size(), 1u);
    EXPECT_EQ(t.outboxes.at(2)->received[0].get(), text.get());
    EXPECT_TRUE(t.outboxes.at(3)->received.empty());

    // With the sole player left out there is no recipient, and both kinds of broadcast must cope
    // with that.
    Table lonely{5};
    lonely.hub.broadcast(server::Sys{"x"}, 5);
    lonely.hub.broadcast_text(text, 5);
    EXPECT_TRUE(lonely.reached().empty());
}

TEST(HubEdits, ChunkKeyCellIndexAndRefusedHeights) {
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t x, y, z;
        bool accepted;
        const char* chunk;
        std::uint32_t cell;
    };
    // A cell index is y * 256 + z * 16 + x, with x and z taken within their chunk of 16. Chunks
    // round down, so -1 lies in chunk -1 at offset 15: (-1, 1, -1) gives 256 + 240 + 15 = 511.
    // Rounding toward zero would put it in chunk 0. The last row shows that the extremes of the
    // 32-bit range do not overflow.
    const Case cases[] = {
        {5, 0, 5, false, "", 0},
        {5, 96, 5, false, "", 0},
        {5, -1, 5, false, "", 0},
        {5, 1, 5, true, "0,0", 256 + 5 * 16 + 5},
        {5, 95, 5, true, "0,0", 95 * 256 + 5 * 16 + 5},
        {-1, 1, -1, true, "-1,-1", 511},
        {16, 10, 0, true, "1,0", 2560},
        {-1, 50, 17, true, "-1,1", 50 * 256 + 16 + 15},
        {-17, 40, 33, true, "-2,2", 40 * 256 + 16 + 15},
        {min, 3, max, true, "-134217728,134217727", 3 * 256 + 15 * 16},
    };
    for (const auto& c : cases) {
        Hub hub({}, true, 1);
        EXPECT_EQ(hub.apply_edit("over", c.x, c.y, c.z, 7), c.accepted) << c.x << "," << c.y;
        // A refused height must not mark the hub dirty, or a save would be due with nothing new to
        // write.
        EXPECT_EQ(hub.dirty(), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(hub.edits().empty());
            continue;
        }
        EXPECT_EQ(chunk_key(c.x, c.z), c.chunk);
        EXPECT_EQ(cell_index(c.x, c.y, c.z), c.cell);
        const Edits expected{{"over", {{c.chunk, {{c.cell, std::uint16_t(7)}}}}}};
        EXPECT_EQ(hub.edits(), expected);
    }
}

TEST(HubEdits, LaterEditOfACellWinsAndASaveSharesThemByDimensionAndChunk) {
    Hub hub({}, true, 1);
    EXPECT_TRUE(hub.edits().empty());
    EXPECT_TRUE(HubTestAccess::edits(hub).share().empty());
    hub.apply_edit("over", 2, 17, -1, 3);
    // Block 0 is stored as an edit like any other: it replaces the 3 and does not remove the cell.
    hub.apply_edit("over", 2, 17, -1, 0);
    hub.apply_edit("over", 3, 17, -1, 9);
    hub.apply_edit("nether", 2, 17, -1, 4);
    hub.apply_edit("end", 100, 2, 100, 65535);

    // 4594 is 17 * 256 + 15 * 16 + 2, as z = -1 is offset 15 in chunk -1.
    const Edits expected{
        {"end", {{"6,6", {{2 * 256 + 4 * 16 + 4, std::uint16_t(65535)}}}}},
        {"nether", {{"0,-1", {{4594, std::uint16_t(4)}}}}},
        {"over", {{"0,-1", {{4594, std::uint16_t(0)}, {4595, std::uint16_t(9)}}}}},
    };
    EXPECT_EQ(hub.edits(), expected);
    // What a save writes from: dimensions, then chunks, in byte order.
    Edits shared;
    std::vector<std::string> order;
    for (const auto& [d, chunks] : HubTestAccess::edits(hub).share()) {
        for (const auto& [key, cells] : chunks) {
            order.push_back(d + " " + key);
            // Copies the shared cells into the plain type, so that contents can be compared once
            // the order has been noted.
            shared[d][key] = ChunkEdits(cells.begin(), cells.end());
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"end 6,6", "nether 0,-1", "over 0,-1"}));
    EXPECT_EQ(shared, expected);
}

// The kept text is what writing the chunks as a save shares them gives,
// after any change, and the very same text while nothing changes.
TEST(HubEdits, KeptTextFollowsEveryChangeAndIsSharedUntilOne) {
    const auto written = [](const SharedEdits& edits) {
        std::string text;
        JsonWriter out(text);
        write_edits(out, edits);
        return text;
    };
    Hub hub({}, true, 1);
    struct Change {
        const char* what;
        std::function<void(Hub&)> apply;
    };
    // The steps add up on one hub, so their order matters: the cell changed in place was made by
    // the edits before it. Some go round apply_edit through chunk(), install_world or clear_edits,
    // and the kept text must follow these too. The quote in "n\"e" checks that a dimension name is
    // escaped.
    const std::vector<Change> changes{
        {"nothing yet", [](Hub&) {}},
        {"an edit", [](Hub& h) { h.apply_edit("over", 2, 17, -1, 3); }},
        {"the same cell again", [](Hub& h) { h.apply_edit("over", 2, 17, -1, 0); }},
        {"a refused height", [](Hub& h) { h.apply_edit("over", 2, 0, -1, 5); }},
        {"another dimension", [](Hub& h) { h.apply_edit("n\"e", 1, 1, 1, 65535); }},
        {"a cell changed in place",
         [](Hub& h) { HubTestAccess::edits(h).chunk("over", "0,-1")[4594] = 7; }},
        {"an empty chunk", [](Hub& h) { HubTestAccess::edits(h).chunk("end", "9,9"); }},
        {"a loaded world",
         [](Hub& h) {
             LoadedWorld world;
             world.edits = Edits{{"over", {{"a", {{1, 2}}}}}};
             h.install_world(std::move(world));
         }},
        {"all cleared", [](Hub& h) { HubTestAccess::clear_edits(h); }},
    };
    for (const auto& c : changes) {
        c.apply(hub);
        // Held across the second call, so that the old text stays alive for the comparison below.
        const auto kept = hub.edits().json();
        EXPECT_EQ(*kept, written(HubTestAccess::edits(hub).share())) << c.what;
        // Compares the pointers, so text written anew with the same contents would fail.
        EXPECT_EQ(hub.edits().json(), kept) << c.what << ": written again without a change";
    }
}

}  // namespace
}  // namespace tessaly
