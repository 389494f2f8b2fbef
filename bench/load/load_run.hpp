// A whole run: start the players at the ramp's pace, measure for the
// duration once all have started, stop them, and gather what they saw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "histogram.hpp"
#include "options.hpp"
#include "run_metrics.hpp"

namespace tessaly::load {

// The server process's cost, from /proc (with --server-pid).
struct ServerUsage {
    int pid = 0;
    bool vanished = false;     // the process could not be read at some point
    double cpu_per_s = 0;      // CPU-seconds per second while measuring
    double cpu_per_s_run = 0;  // the same over the whole run, ramp included
    std::uint64_t rss_start_kb = 0, rss_end_kb = 0;
    std::uint64_t rss_peak_kb = 0;            // highest of the once-a-second samples
    std::uint64_t rss_hwm_kb = 0;             // the kernel's high-water mark at the end
    std::optional<double> rss_per_player_kb;  // (end - start) / players connected at the end
};

struct RunResult {
    LoadOptions options;
    std::uint64_t started = 0, connected = 0, admitted = 0, denied = 0, failed = 0, lost = 0;
    std::uint64_t no_answer = 0;  // started, but neither admitted, denied nor failed by the end
    std::map<std::string, std::uint64_t> denies, failures;
    double ramp_s = 0;     // from the first start to the last
    double measure_s = 0;  // from the last start to the stop
    LatencySummary upgrade, welcome, ping_rtt, snap_interval, set_relay;
    std::uint64_t snap_late = 0;
    Traffic received;        // while measuring
    std::uint64_t sent = 0;  // while measuring
    std::uint64_t send_dropped = 0;
    std::optional<ServerUsage> server;
    // The tool's own health: how late its 10 ms control timer fired, and its
    // CPU-seconds per second while measuring. A large lag means the figures
    // above include the tool's own delays.
    LatencySummary tool_lag;
    double tool_cpu_per_s = 0;
};

struct RunError {
    std::string what;  // "cannot connect to ws://...: connection refused"
};

// Runs to the end by itself: the ramp, the duration and a grace of a few
// seconds for the players to close. With `progress`, a status line is
// rewritten on standard error once a second.
std::variant<RunResult, RunError> run_load(const LoadOptions& options, bool progress);

}  // namespace tessaly::load
