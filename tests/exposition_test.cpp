// The text exposition format as the /metrics page writes it, and the
// histogram's buckets behind it.
#include "protocol/exposition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "protocol/metrics.hpp"

namespace tessaly {
namespace {

// Help text escapes backslashes and newlines but keeps quotes, while label values escape all
// three. A sample without labels has no braces, but a label with an empty value is still written.
TEST(Exposition, FamiliesSamplesAndTheirEscapes) {
    std::string text;
    ExpositionText out(text);
    out.family("t_total", "counter", "Back\\slash, \"quotes\" kept,\nnew line.");
    // The largest 64-bit count must come out digit by digit. Passing it through a double would
    // round it up to 18446744073709551616.
    out.sample("t_total", {}, std::uint64_t{18446744073709551615u});
    out.sample("t_total", {{"a", "x\\y"}, {"b", "say \"hi\"\nbye"}}, std::uint64_t{0});
    out.sample("t_total", {{"a", ""}}, 0.25);
    out.family("g", "gauge", "");
    out.sample("g", {}, std::numeric_limits<double>::infinity());
    out.sample("g", {}, -std::numeric_limits<double>::infinity());
    out.sample("g", {}, std::nan(""));
    out.sample("g", {}, 1e21);
    out.sample("g", {}, -0.5);
    EXPECT_EQ(text,
              "# HELP t_total Back\\\\slash, \"quotes\" kept,\\nnew line.\n"
              "# TYPE t_total counter\n"
              "t_total 18446744073709551615\n"
              "t_total{a=\"x\\\\y\",b=\"say \\\"hi\\\"\\nbye\"} 0\n"
              "t_total{a=\"\"} 0.25\n"
              "# HELP g \n"
              "# TYPE g gauge\n"
              "g +Inf\n"
              "g -Inf\n"
              "g NaN\n"
              "g 1e+21\n"
              "g -0.5\n");
}

// Each bucket includes those below it: 0.125 and 0.25 give 2, then 0.375 and 0.5 make 4, nothing
// falls between 0.5 and 1, and 1.5 and 4.0 appear only in +Inf, which equals the count of 6. The
// values are exact in binary, so the sum is exactly 6.75.
TEST(Exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
    static constexpr std::array<double, 3> bounds{0.25, 0.5, 1};
    metrics::Histogram h(bounds);
    // On a bound counts in that bucket; past the last, only in +Inf.
    for (double v : {0.125, 0.25, 0.375, 0.5, 1.5, 4.0}) h.observe(v);
    std::string text;
    ExpositionText(text).histogram("d_seconds", "How long.", h.snapshot());
    EXPECT_EQ(text,
              "# HELP d_seconds How long.\n"
              "# TYPE d_seconds histogram\n"
              "d_seconds_bucket{le=\"0.25\"} 2\n"
              "d_seconds_bucket{le=\"0.5\"} 4\n"
              "d_seconds_bucket{le=\"1\"} 4\n"
              "d_seconds_bucket{le=\"+Inf\"} 6\n"
              "d_seconds_sum 6.75\n"
              "d_seconds_count 6\n");

    std::string empty;
    // A histogram without observations still writes its +Inf bucket, sum and count, as zeros.
    ExpositionText(empty).histogram("e", "Nothing yet.", metrics::Histogram(bounds).snapshot());
    EXPECT_NE(empty.find("e_bucket{le=\"+Inf\"} 0\ne_sum 0\ne_count 0\n"), std::string::npos)
        << empty;
}

}  // namespace
}  // namespace tessaly
