// The per-connection limits: the token bucket's arithmetic, which messages
// each bucket counts, and the size of a "state"; and the budgets that all
// connections from one address share.
#include "game/message_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/address_budgets.hpp"
#include "hub_test_access.hpp"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// The bucket is handed its time instead of reading a clock, so each step happens at an exact
// moment and the test never sleeps.
TEST(TokenBucket, FullAtTheStartAndRefilledAtTheRateUpToTheBurst) {
    struct Step {
        Clock::duration at;  // since the start
        int tries;
        // How many of the tries must succeed.
        int taken;
    };
    struct Case {
        const char* label;
        MessageRate rate;
        std::vector<Step> steps;
    };
    // A rate is {tokens per second, burst}. In the half-token case 50 ms at 10/s gives 0.5, which
    // is refused but kept, so 100 ms makes a whole one. In the steady case 20 ms at 50/s gives
    // exactly one, so the second try at 80 ms fails.
    const Case cases[] = {
        {"the burst at once, then nothing", {10, 5}, {{0s, 8, 5}, {0s, 1, 0}}},
        {"a tenth of a second refills one at 10/s", {10, 5}, {{0s, 5, 5}, {100ms, 3, 1}}},
        {"half a token is not one", {10, 5}, {{0s, 5, 5}, {50ms, 1, 0}, {100ms, 1, 1}}},
        {"a long pause refills no more than the burst", {10, 5}, {{0s, 5, 5}, {1h, 9, 5}}},
        {"a steady rate at the limit always passes",
         {50, 200},
         {{0s, 200, 200}, {20ms, 1, 1}, {40ms, 1, 1}, {60ms, 1, 1}, {80ms, 2, 1}}},
        {"time going back takes nothing away", {10, 5}, {{1s, 5, 5}, {0s, 1, 0}, {1100ms, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = Clock::now();
        // One bucket serves all steps of a case, so each step starts with what the one before
        // left.
        TokenBucket bucket(c.rate, start);
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            const Step& step = c.steps[s];
            int taken = 0;
            for (int i = 0; i < step.tries; ++i) taken += bucket.take(start + step.at) ? 1 : 0;
            EXPECT_EQ(taken, step.taken) << "step " << s;
        }
    }
}

ClientMsg set_msg() {
    return client::Set{"over", 1, 10, 1, 3};
}

TEST(MessageLimits, EachLimitedKindHasItsOwnBucketOthersAlwaysPass) {
    struct Case {
        const char* label;
        ClientMsg msg;
        double burst;
    };
    // The expected counts come from the rates' own constants, so retuning a rate needs no change
    // here.
    const Case cases[] = {
        {"set", set_msg(), set_rate.burst},
        {"chat", client::Chat{"hello"}, chat_rate.burst},
        {"drop", client::Drop{"over", 0, 64, 0, 1, 1, {}, {}, {}, {}, {}}, drop_rate.burst},
        {"hit", client::Hit{1, 2, 0, 0, false}, hit_rate.burst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = Clock::now();
        MessageLimits limits(start);
        int passed = 0;
        // All 1000 come at the same instant, so nothing refills and the number passed is the burst
        // itself. This shows a cut only while the bursts stay below 1000.
        for (int i = 0; i < 1000; ++i) passed += limits.allow(c.msg, 50, start) ? 1 : 0;
        EXPECT_EQ(passed, static_cast<int>(c.burst)) << "a burst beyond the limit is cut";
        // The other kinds are not held back by this one's exhausted bucket.
        EXPECT_TRUE(limits.allow(client::Pos{}, 50, start));
        EXPECT_TRUE(limits.allow(client::Ping{}, 50, start));
        EXPECT_TRUE(limits.allow(client::Take{}, 50, start));
        EXPECT_TRUE(limits.allow(client::Died{}, 50, start));
        for (const Case& other : cases) {
            // This compares pointers, not text, which is enough because both labels come from the
            // same array. Each other kind spends just one token of its own bucket.
            if (other.label != c.label) {
                EXPECT_TRUE(limits.allow(other.msg, 50, start)) << other.label;
            }
        }
    }
}

TEST(MessageLimits, AStateAboveItsLimitIsDropped) {
    MessageLimits limits;
    const ClientMsg state = client::State{};
    // A text of exactly the limit still passes; the first length refused is one more.
    EXPECT_TRUE(limits.allow(state, max_state_text));
    EXPECT_FALSE(limits.allow(state, max_state_text + 1));
    // Not a rate: any number of states within the size pass.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limits.allow(state, 100));
}

TEST(MessageLimits, NoRealPlayerMeetsTheRates) {
    // A busy minute: breaking and placing ten blocks a second with an
    // explosion of 150 blocks, two chat lines a second, a death's 40 stacks
    // and hits at 15 a second.
    const auto start = Clock::now();
    // One set of buckets lives through the whole minute, so the bursts at 30 s and 45 s meet
    // whatever the steady traffic before them has left.
    MessageLimits limits(start);
    int refused = 0;
    for (int ms = 0; ms < 60'000; ms += 100) {
        const auto now = start + std::chrono::milliseconds(ms);
        // One block per 100 ms step makes ten a second; the explosion replaces that step's single
        // block.
        const int sets = ms == 30'000 ? 150 : 1;
        for (int i = 0; i < sets; ++i) refused += limits.allow(set_msg(), 50, now) ? 0 : 1;
        if (ms % 500 == 0) refused += limits.allow(client::Chat{"hi"}, 50, now) ? 0 : 1;
        const int drops = ms == 45'000 ? 40 : 0;
        for (int i = 0; i < drops; ++i)
            refused +=
                limits.allow(client::Drop{"over", 0, 64, 0, 1, 1, {}, {}, {}, {}, {}}, 50, now) ? 0
                                                                                                : 1;
        // Two and one by turns: three hits per 200 ms, or 15 a second.
        const int hits = ms % 200 == 0 ? 2 : 1;
        for (int i = 0; i < hits; ++i)
            refused += limits.allow(client::Hit{1, 2, 0, 0, false}, 50, now) ? 0 : 1;
    }
    EXPECT_EQ(refused, 0);
}

// How many of `n` messages the address's budget lets through at `now`.
int allowed(AddressBudgets& budgets, const std::string& key, const ClientMsg& msg, int n) {
    int passed = 0;
    // Each message of a limited kind that passes uses up budget, so later calls for the same key
    // go on from what is left.
    for (int i = 0; i < n; ++i) passed += budgets.allow(key, msg) ? 1 : 0;
    return passed;
}

TEST(AddressBudgets, AllConnectionsOfOneAddressShareTenTimesOneConnectionsRates) {
    auto now = Clock::now();
    // The clock reads the local by reference, so changing now moves the budgets' time; now has to
    // outlive them.
    AddressBudgets budgets([&] { return now; });
    // The number of connections must not raise the budget: the burst expected below is the same as
    // for one.
    for (int i = 0; i < 200; ++i) budgets.joined("10.0.0.1", false);  // a room full of bots
    budgets.joined("10.0.0.2", false);
    const auto factor = static_cast<int>(default_address_rate_factor);
    struct Case {
        const char* label;
        ClientMsg msg;
        MessageRate rate;
    };
    const Case cases[] = {
        {"set", set_msg(), set_rate},
        {"chat", client::Chat{"hi"}, chat_rate},
        {"drop", client::Drop{"over", 0, 64, 0, 1, 1, {}, {}, {}, {}, {}}, drop_rate},
        {"hit", client::Hit{1, 2, 0, 0, false}, hit_rate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // With a burst of 5 and a factor of 10, for example, 50 of 150 messages would pass.
        const int burst = static_cast<int>(c.rate.burst) * factor;
        EXPECT_EQ(allowed(budgets, "10.0.0.1", c.msg, 3 * burst), burst);
        EXPECT_EQ(allowed(budgets, "10.0.0.2", c.msg, 1), 1) << "another address has its own";
    }
    // Positions have no shared budget, so all of them pass even with the other buckets empty.
    EXPECT_EQ(allowed(budgets, "10.0.0.1", client::Pos{"over", 0, 0, 0, 0, 0}, 1000), 1000);

    // The loop above emptied this address's buckets, so after one second they hold just that
    // second's refill, provided it is no larger than the burst.
    now += 1s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int second = static_cast<int>(c.rate.per_second) * factor;
        EXPECT_EQ(allowed(budgets, "10.0.0.1", c.msg, 3 * second), second);
    }

    // A lower factor from a reload: what is there beyond the new burst goes.
    budgets.set_limits({.rate_factor = 1});
    // An hour refills far more than either burst, so the count that passes shows the cap itself,
    // now that of a single connection.
    now += 1h;
    EXPECT_EQ(allowed(budgets, "10.0.0.1", set_msg(), 1000), static_cast<int>(set_rate.burst));
}

TEST(AddressBudgets, TenFriendsBehindOneRouterMeetNoLimit) {
    // The busy minute of NoRealPlayerMeetsTheRates, played by ten at once,
    // all their explosions and deaths in the same second.
    const auto start = Clock::now();
    // A copy that the loop moves on, while start stays fixed as the base of each step's time.
    auto now = start;
    AddressBudgets budgets([&] { return now; });
    for (int p = 0; p < 10; ++p) budgets.joined("10.0.0.1", false);
    int refused = 0;
    for (int ms = 0; ms < 60'000; ms += 100) {
        now = start + std::chrono::milliseconds(ms);
        for (int p = 0; p < 10; ++p) {
            // Ten players at 150 make 1500 sets at the same instant, and later 400 drops, all
            // drawn from one address's buckets.
            const int sets = ms == 30'000 ? 150 : 1;
            // What was asked for minus what passed is the number refused.
            refused += sets - allowed(budgets, "10.0.0.1", set_msg(), sets);
            if (ms % 500 == 0) refused += 1 - allowed(budgets, "10.0.0.1", client::Chat{"hi"}, 1);
            const int drops = ms == 45'000 ? 40 : 0;
            refused +=
                drops - allowed(budgets, "10.0.0.1",
                                client::Drop{"over", 0, 64, 0, 1, 1, {}, {}, {}, {}, {}}, drops);
            const int hits = ms % 200 == 0 ? 2 : 1;
            refused += hits - allowed(budgets, "10.0.0.1", client::Hit{1, 2, 0, 0, false}, hits);
        }
    }
    EXPECT_EQ(refused, 0);
}

TEST(AddressBudgets, IdleAddressesBeyondTheCapArePushedOutTheLongestIdleFirst) {
    auto now = Clock::now();
    // The clock stands still throughout, so the idle addresses cannot be ranked by time, only by
    // the order in which they left.
    AddressBudgets budgets([&] { return now; });
    // This address never leaves, so it is not idle and does not count against the cap, though it
    // is the oldest entry.
    budgets.joined("10.0.0.1", true);
    for (std::size_t i = 0; i < AddressBudgets::max_idle + 500; ++i) {
        const std::string key = "10.1." + std::to_string(i);
        budgets.joined(key, true);
        budgets.left(key);
    }
    EXPECT_EQ(HubTestAccess::tracked(budgets), AddressBudgets::max_idle + 1)
        << "the address with a player stays";
    // The loop's last index is max_idle + 500 - 1, so this is the address that left last.
    const std::string newest = "10.1." + std::to_string(AddressBudgets::max_idle + 499);
    // Starts at 1 because the loop above already joined this address once with a new name. Had its
    // entry been pushed out, that name would be forgotten, the total would be one short and the
    // check below would fail.
    for (std::uint32_t i = 1; i < default_new_names_per_address; ++i) budgets.joined(newest, true);
    EXPECT_TRUE(budgets.new_names_spent(newest)) << "the newest idle one is remembered";
}

}  // namespace
}  // namespace tessaly
