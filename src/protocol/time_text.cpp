/*
 * Turns typed spans into seconds, and spans and moments into short text. parse_duration and
 * duration_text are not inverses: the first takes one number with one unit, the second prints up
 * to two units and drops whatever is smaller. No state is kept between calls, and moments are
 * written in UTC whatever the host's time zone.
 */
#include "protocol/time_text.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace tessaly {

std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
    // Nine digits hold every span up to the longest, and cannot overflow.
    if (text.size() < 2 || text.size() > 10) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    std::int64_t count = 0;
    for (char c : text.substr(0, text.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + (c - '0');
    }
    const std::chrono::seconds span{count * unit};
    // The limit is tested in seconds, after the multiplication, so it is the same for every unit:
    // 3650d is 315360000 s and passes, 3651d does not.
    if (count == 0 || span > longest_duration) return std::nullopt;
    return span;
}

std::string duration_text(std::chrono::seconds time) {
    // A negative span counts as zero and prints as "0s".
    const auto total = std::max<std::int64_t>(time.count(), 0);
    const auto two = [](std::int64_t n) {
        std::string text = n < 10 ? "0" : "";
        text += std::to_string(n);
        return text;
    };
    if (total < 60) return std::to_string(total) + "s";
    if (total < 3600) return std::to_string(total / 60) + "m " + two(total % 60) + "s";
    // The minutes are those past the full hours: 7625 s is 127 minutes, 127 % 60 is 7, so the text
    // is "2h 07m" and the last 5 s are dropped.
    if (total < 86400) return std::to_string(total / 3600) + "h " + two(total / 60 % 60) + "m";
    return std::to_string(total / 86400) + "d " + two(total / 3600 % 24) + "h";
}

std::string moment_text(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

}  // namespace tessaly
