/*
 * Builds the text page of a running server's figures for a scraper, and the HTTP reply that
 * carries it. Figures come from three sources: the process-wide counters, two numbers copied out
 * of the hub, and the kernel's /proc files. The /proc readers hand back empty values instead of
 * throwing when a file is missing or malformed, and the page then leaves that figure out, since a
 * zero would look like a real measurement. is_metrics_request picks the requests, metrics_page
 * writes the text, and metrics_reply wraps it without looking at its content.
 */
#include "server/metrics_page.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "protocol/exposition.hpp"
#include "protocol/metrics.hpp"

#ifndef TESSALY_VERSION
#error "TESSALY_VERSION must be the project's version"
#endif

namespace tessaly {

namespace http = boost::beast::http;

namespace {

// The fields of /proc/self/stat after the command's name, which may itself
// hold spaces and parentheses: the first of them is the process's state.
std::vector<std::string> stat_fields() {
    // A file that cannot be opened reads as empty text, which has no ')' and so gives an empty
    // list.
    std::ifstream file("/proc/self/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The search runs from the end because the name may hold a ')' itself: "42 (a) b) S 1" is cut
    // after the second one, which leaves "S" as field 0 and "1" as field 1.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream rest(text.substr(name_end + 1));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The number at a position, or nothing when the list is too short or the text does not parse. An
// empty list from stat_fields() therefore needs no check of its own.
std::optional<std::uint64_t> number(const std::vector<std::string>& fields, std::size_t at) {
    if (at >= fields.size()) return std::nullopt;
    try {
        return std::stoull(fields[at]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Positions in stat_fields() (the stat file's fields 14, 15, 22 and 24).
constexpr std::size_t utime_field = 11;
// The stat file counts its fields from 1, and the first two (process id and name) are cut off, so
// field n sits at n - 3: 15 becomes 12.
constexpr std::size_t stime_field = 12;
constexpr std::size_t starttime_field = 19;
// Counted in memory pages, not bytes.
constexpr std::size_t rss_field = 21;

// The machine's boot in seconds since 1970: the "btime" line of /proc/stat.
std::optional<std::uint64_t> boot_time() {
    std::ifstream file("/proc/stat");
    std::string line;
    while (std::getline(file, line)) {
        // The space belongs to the prefix, so what follows its six characters is the number alone.
        if (!line.starts_with("btime ")) continue;
        try {
            return std::stoull(line.substr(6));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Each figure is worked out on its own: one that fails stays empty and does not hold back the
// others.
ProcessFigures read_process_figures() {
    ProcessFigures figures;
    const auto fields = stat_fields();
    // sysconf answers -1 on failure, hence the tests for a positive value before it is used as a
    // divisor or a factor.
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const auto utime = number(fields, utime_field);
    const auto stime = number(fields, stime_field);
    // Both counts are needed, as one alone would understate the time. With 100 ticks a second, 250
    // user and 50 system ticks give 3.0 seconds.
    if (utime && stime && ticks_per_second > 0)
        figures.cpu_seconds =
            static_cast<double>(*utime + *stime) / static_cast<double>(ticks_per_second);
    const long page = ::sysconf(_SC_PAGESIZE);
    // 1000 pages of 4096 bytes come to 4096000 bytes.
    if (const auto rss = number(fields, rss_field); rss && page > 0)
        figures.resident_bytes = *rss * static_cast<std::uint64_t>(page);
    // The start is counted in clock ticks after the boot.
    const auto started = number(fields, starttime_field);
    const auto boot = boot_time();
    // A boot at 1700000000 and a start 12345 ticks later, at 100 ticks a second, give
    // 1700000123.45.
    if (started && boot && ticks_per_second > 0)
        figures.start_time_seconds =
            static_cast<double>(*boot) +
            static_cast<double>(*started) / static_cast<double>(ticks_per_second);

    // With an error code passed in, neither opening nor stepping through the directory throws for
    // a system error.
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/self/fd", ec);
    if (!ec) {
        std::uint64_t open = 0;
        // An error halfway leaves ec set, and the test after the loop then drops the partial count
        // instead of reporting it as the total.
        for (auto it = fds; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            ++open;
        }
        // The listing's own descriptor is among those listed.
        if (!ec && open > 0) figures.open_fds = open - 1;
    }
    return figures;
}

// Takes plain numbers out of the hub, so that writing the page needs no access to it.
HubFigures hub_figures(const Hub& hub) {
    HubFigures figures;
    figures.players = hub.players().size();
    figures.player_limit = hub.max_players();
    return figures;
}

// A family's type and help come first and its samples follow directly, because the format groups
// samples under their family. A new metric keeps that order.
std::string metrics_page(const HubFigures& hub, const ProcessFigures& process) {
    const metrics::ServerMetrics& m = metrics::server_metrics();
    std::string page;
    // Writes into `page`, which is what the function returns in the end.
    ExpositionText out(page);
    using Count = std::uint64_t;

    // A sample's value can only be a number, so the version travels as a label on a constant 1.
    out.family("tessaly_build_info", "gauge", "The server's version, as a label; always 1.");
    out.sample("tessaly_build_info", {{"version", TESSALY_VERSION}}, Count{1});

    out.family("tessaly_players", "gauge", "Players in the game.");
    out.sample("tessaly_players", {}, Count{hub.players});
    out.family("tessaly_player_limit", "gauge", "Most players admitted at once; 0 for no limit.");
    out.sample("tessaly_player_limit", {}, Count{hub.player_limit});

    out.family("tessaly_joins_total", "counter", "Players admitted.");
    out.sample("tessaly_joins_total", {}, m.joins.value());
    out.family("tessaly_joins_denied_total", "counter", "Joins denied, by reason.");
    // The index ties the label to its counter, so the labels and the counters must stay in the
    // same order. Reasons that have not occurred yet are listed too, with the value 0.
    for (std::size_t r = 0; r < metrics::deny_reason_labels.size(); ++r)
        out.sample("tessaly_joins_denied_total", {{"reason", metrics::deny_reason_labels[r]}},
                   m.denied_joins[r].value());

    out.family("tessaly_messages_received_total", "counter",
               "Client messages received and understood, by their \"t\".");
    // client_msg_tag gives the label for index k, which must be the index under which that kind is
    // counted.
    for (std::size_t k = 0; k < metrics::client_kinds; ++k)
        out.sample("tessaly_messages_received_total", {{"type", client_msg_tag(k)}},
                   m.received[k].value());
    out.family("tessaly_messages_sent_total", "counter", "Text messages sent to players.");
    out.sample("tessaly_messages_sent_total", {}, m.messages_sent.value());
    out.family("tessaly_sent_bytes_total", "counter",
               "Bytes sent on player connections, WebSocket framing included.");
    out.sample("tessaly_sent_bytes_total", {}, m.bytes_sent.value());

    out.family("tessaly_ticks_total", "counter", "Ticks of the game clock run.");
    out.sample("tessaly_ticks_total", {}, m.ticks.value());
    // Takes the name and the help text itself, so no family() call goes before it.
    out.histogram("tessaly_tick_duration_seconds", "Time a tick held the game state.",
                  m.tick_seconds.snapshot());
    out.family("tessaly_snap_bytes", "gauge", "Size of the last position snapshot sent.");
    out.sample("tessaly_snap_bytes", {}, m.snap_bytes.value());

    out.family("tessaly_world_saves_total", "counter", "Saves of the world file begun.");
    out.sample("tessaly_world_saves_total", {}, m.saves.value());
    out.family("tessaly_world_save_failures_total", "counter",
               "Saves of the world file that failed.");
    out.sample("tessaly_world_save_failures_total", {}, m.failed_saves.value());
    out.histogram("tessaly_world_save_duration_seconds", "Time a save of the world file took.",
                  m.save_seconds.snapshot());
    out.family("tessaly_world_last_save_timestamp_seconds", "gauge",
               "When the world last reached its file, in seconds since 1970; 0 before that.");
    out.sample("tessaly_world_last_save_timestamp_seconds", {}, m.last_save_unix_seconds.value());

    out.family("tessaly_connections_ended_total", "counter",
               "Player connections the server ended: a client that stopped reading "
               "(slow_reader), or a peer found gone (dead_peer).");
    // Paired by index, as the denial reasons are.
    for (std::size_t c = 0; c < metrics::end_cause_labels.size(); ++c)
        out.sample("tessaly_connections_ended_total", {{"cause", metrics::end_cause_labels[c]}},
                   m.ended_connections[c].value());

    // From here on a family is written only when its figure was read: header and sample are left
    // out together. These names go without the server's own prefix because they are the
    // conventional ones for process figures.
    if (process.cpu_seconds) {
        out.family("process_cpu_seconds_total", "counter",
                   "User and system CPU time spent in seconds.");
        out.sample("process_cpu_seconds_total", {}, *process.cpu_seconds);
    }
    if (process.resident_bytes) {
        out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out.sample("process_resident_memory_bytes", {}, *process.resident_bytes);
    }
    if (process.open_fds) {
        out.family("process_open_fds", "gauge", "Number of open file descriptors.");
        out.sample("process_open_fds", {}, *process.open_fds);
    }
    if (process.start_time_seconds) {
        out.family("process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.");
        out.sample("process_start_time_seconds", {}, *process.start_time_seconds);
    }
    return page;
}

// Without a '?' the search gives npos and the whole target is compared. "/metrics?x=1" matches,
// "/metrics/" does not.
bool is_metrics_request(const HttpRequest& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) return false;
    const std::string_view target = req.target();
    return target.substr(0, target.find('?')) == "/metrics";
}

HttpResponse metrics_reply(const HttpRequest& req, std::string page) {
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, exposition_content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(page);
    // Sets the length header from the body, so it must come after the body is filled and before a
    // HEAD reply empties it: a page of 5000 bytes is announced as 5000 either way.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays announced
    return res;
}

}  // namespace tessaly
