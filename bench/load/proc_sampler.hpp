// The server's CPU time and memory as the kernel accounts them, read from
// /proc, so the tool can tell what the load cost the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaly::load {

struct ProcSample {
    double cpu_seconds = 0;     // user + system time of all its threads
    std::uint64_t rss_kb = 0;   // resident memory now
    std::uint64_t peak_kb = 0;  // the kernel's high-water mark of resident memory
};

// Reads /proc/PID/stat and /proc/PID/status; nothing when the process is gone.
std::optional<ProcSample> sample_process(int pid);

// utime + stime in clock ticks from the text of /proc/PID/stat.
std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat);
// The kB value of a "Key:" line of /proc/PID/status.
std::optional<std::uint64_t> status_kb(std::string_view status, std::string_view key);

}  // namespace tessaly::load
