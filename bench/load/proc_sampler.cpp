#include "proc_sampler.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaly::load {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stops at the first character that is no digit, so " 5120 kB" gives 5120. No digits, or a value
// too large for 64 bits, gives nothing.
std::optional<std::uint64_t> leading_number(std::string_view s) {
    const auto start = s.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat) {
    // The command name stands in parentheses and may itself hold ") ", so the
    // fields are counted from the last one: state is field 3, utime 14, stime 15.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    std::uint64_t sum = 0;
    for (int field = 3; field <= 15; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        // The last field may have no space after it; min then turns npos into the length of what
        // is left.
        const auto end = std::min(rest.find(' '), rest.size());
        if (field >= 14) {
            auto v = leading_number(rest.substr(0, end));
            if (!v) return std::nullopt;
            sum += *v;
        }
        rest.remove_prefix(end);
    }
    return sum;
}

std::optional<std::uint64_t> status_kb(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (at < status.size()) {
        const auto eol = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, eol - at);
        // The colon must follow the key directly, so a key does not match a longer name that
        // begins with it.
        if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
            return leading_number(line.substr(key.size() + 1));
        }
        at = eol + 1;
    }
    return std::nullopt;
}

std::optional<ProcSample> sample_process(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const auto stat = read_file(dir + "stat");
    const auto status = read_file(dir + "status");
    if (!stat || !status) return std::nullopt;
    const auto ticks = stat_cpu_ticks(*stat);
    const auto rss = status_kb(*status, "VmRSS");
    if (!ticks || !rss) return std::nullopt;  // a zombie has no memory lines
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    ProcSample s;
    s.cpu_seconds = static_cast<double>(*ticks) /
                    static_cast<double>(ticks_per_second > 0 ? ticks_per_second : 100);
    s.rss_kb = *rss;
    s.peak_kb = status_kb(*status, "VmHWM").value_or(*rss);
    return s;
}

}  // namespace tessaly::load
