// GET /metrics: the server's counters and the process's own figures, in the
// text exposition format, when the configuration's "metrics" is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game/hub.hpp"
#include "server/http_answers.hpp"

namespace tessaly {

// The process's own figures, read from /proc at the moment asked; each one
// that cannot be read is left out of the page.
struct ProcessFigures {
    std::optional<double> cpu_seconds;  // user and system
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> open_fds;
    std::optional<double> start_time_seconds;  // since 1970
};
ProcessFigures read_process_figures();

// What the page reads from the hub, under its lock.
struct HubFigures {
    std::size_t players = 0;
    std::size_t player_limit = 0;  // 0: no limit
};
HubFigures hub_figures(const Hub& hub);

// The whole page.
std::string metrics_page(const HubFigures& hub, const ProcessFigures& process);

// A GET or HEAD of /metrics (a query string allowed), served only while
// metrics are on; anything else keeps the status reply.
bool is_metrics_request(const HttpRequest& req);

// Status 200 with the format's content type; HEAD gets the header alone.
HttpResponse metrics_reply(const HttpRequest& req, std::string page);

}  // namespace tessaly
