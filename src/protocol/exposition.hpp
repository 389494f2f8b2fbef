// Metrics as the text exposition format (version 0.0.4) writes them: per
// family a "# HELP" and a "# TYPE" line, then one line per sample.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "protocol/metrics.hpp"

namespace tessaly {

inline constexpr std::string_view exposition_content_type =
    "text/plain; version=0.0.4; charset=utf-8";

class ExpositionText {
public:
    struct Label {
        std::string_view name;
        std::string_view value;
    };

    explicit ExpositionText(std::string& out) : out_(out) {}

    // Starts a family; `type` is "counter", "gauge", "histogram" or "untyped".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
    // A whole histogram family: NAME_bucket per bound, cumulative, then
    // le="+Inf", NAME_sum and NAME_count.
    void histogram(std::string_view name, std::string_view help,
                   const metrics::HistogramSnapshot& h);

private:
    void head(std::string_view name, std::initializer_list<Label> labels);
    void value(double v);

    std::string& out_;
};

}  // namespace tessaly
