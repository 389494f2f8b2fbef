// One budget for the messages all connections have begun: past it the
// largest are cut first, until the rest fits, and nobody else.
#include "connection/partial_messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessaly {
namespace {

TEST(PartialMessages, PastTheBudgetTheLargestAreCutFirst) {
    PartialMessages budget(10);
    std::vector<int> cuts(4, 0);
    std::vector<PartialMessages::Id> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(budget.add([&cuts, i] { ++cuts[i]; }));

    budget.hold(ids[0], 6);
    budget.hold(ids[1], 3);
    budget.hold(ids[2], 1);
    EXPECT_EQ(cuts, (std::vector<int>{0, 0, 0, 0})) << "up to the budget nobody is cut";
    budget.hold(ids[3], 2);  // 12: the largest, not the newest
    EXPECT_EQ(cuts, (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(budget.held(), 6u) << "the one cut counts nothing";

    // Several cut at once when one grows far: the largest, then the next.
    budget.hold(ids[2], 9);  // 3 + 9 + 2 = 14
    EXPECT_EQ(cuts, (std::vector<int>{1, 0, 1, 0}));
    budget.hold(ids[3], 9);  // 3 + 9
    EXPECT_EQ(cuts, (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(budget.held(), 3u);

    // A message finished, or a connection gone, makes room.
    budget.hold(ids[1], 0);
    budget.hold(ids[0], 10);
    budget.remove(ids[0]);
    budget.hold(ids[2], 10);
    EXPECT_EQ(cuts, (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(budget.held(), 10u);
    budget.hold(ids[0], 5);  // removed: ignored
    EXPECT_EQ(budget.held(), 10u);
}

}  // namespace
}  // namespace tessaly
