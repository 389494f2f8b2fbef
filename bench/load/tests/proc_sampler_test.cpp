/*
 * Checks the process statistics readers on fixed texts, where the exact result is known, and then
 * on the test's own process, where only relations between the numbers can be tested.
 */
#include "proc_sampler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tessaly::load {
namespace {

TEST(ProcSampler, CpuTicksAreCountedFromTheEndOfTheCommandName) {
    // utime 700 and stime 42 are fields 14 and 15; the name holds ") " and digits.
    const std::string_view stat =
        "1234 (evil) 1 2 3) S 1 1234 1234 0 -1 4194560 5000 0 12 0 700 42 0 0 20 0 9 0 100 1000 "
        "50\n";
    // Cutting at the first ")" would shift the fields; 700 + 42 gives 742.
    EXPECT_EQ(stat_cpu_ticks(stat), 742u);
    EXPECT_EQ(stat_cpu_ticks("1234 (short) S 1 2"), std::nullopt);
    EXPECT_EQ(stat_cpu_ticks("no parenthesis"), std::nullopt);
}

TEST(ProcSampler, StatusLinesByKey) {
    const std::string_view status =
        "Name:\tx\nVmHWM:\t   2048 kB\nVmRSSx:\t 1 kB\nVmRSS:\t   1024 kB\n";
    // VmRSSx stands earlier, so a bare prefix match would give 1.
    EXPECT_EQ(status_kb(status, "VmRSS"), 1024u);
    EXPECT_EQ(status_kb(status, "VmHWM"), 2048u);
    EXPECT_EQ(status_kb(status, "VmSwap"), std::nullopt);
    // The key exists, but x is no number.
    EXPECT_EQ(status_kb(status, "Name"), std::nullopt);
}

TEST(ProcSampler, ReadsALiveProcess) {
    const auto s = sample_process(static_cast<int>(getpid()));
    ASSERT_TRUE(s);
    EXPECT_GT(s->rss_kb, 0u);
    EXPECT_GE(s->peak_kb, s->rss_kb);
}

}  // namespace
}  // namespace tessaly::load
