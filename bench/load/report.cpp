#include "report.hpp"

#include <cstdio>

#include "protocol/json_writer.hpp"

namespace tessaly::load {

namespace {

double ms(std::uint64_t micros) {
    return static_cast<double>(micros) / 1000.0;
}

// A span of zero gives a rate of 0 rather than infinity or NaN, for which JSON has no number.
double per_s(std::uint64_t n, double seconds) {
    return seconds > 0 ? static_cast<double>(n) / seconds : 0.0;
}

// 3 of 600 gives 0.005, and a whole of zero gives 0 instead of a division by zero.
double share(std::uint64_t part, std::uint64_t whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The result is cut at 255 characters, so the deny and failure texts, whose length is not known
// here, are appended outside it. Arguments must match their conversions exactly, which is why
// 64-bit counts are cast to unsigned long long for %llu.
std::string format(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string latency_row(const char* name, const LatencySummary& s) {
    // With no samples there are no percentiles to show, so dashes take their place, at the same
    // column widths as the numbers below.
    if (s.count == 0) return format("  %-16s %9s %9s %9s %9s %9s\n", name, "0", "-", "-", "-", "-");
    return format("  %-16s %9llu %9.2f %9.2f %9.2f %9.2f\n", name,
                  static_cast<unsigned long long>(s.count), ms(s.p50), ms(s.p90), ms(s.p99),
                  ms(s.max));
}

// Writes the same five keys even when count is 0, so a reader of the JSON should look at count
// before trusting the percentiles.
void write_latency(JsonWriter& w, std::string_view key, const LatencySummary& s) {
    w.key(key);
    w.begin_object();
    w.key("count");
    w.unsigned_integer(s.count);
    w.key("p50");
    w.number(ms(s.p50));
    w.key("p90");
    w.number(ms(s.p90));
    w.key("p99");
    w.number(ms(s.p99));
    w.key("max");
    w.number(ms(s.max));
    w.end_object();
}

void write_counts(JsonWriter& w, std::string_view key,
                  const std::map<std::string, std::uint64_t>& m) {
    w.key(key);
    w.begin_object();
    // The map is ordered by text, so equal counts come out in the same order each time. An empty
    // map gives an empty object.
    for (const auto& [text, n] : m) {
        w.key(text);
        w.unsigned_integer(n);
    }
    w.end_object();
}

}  // namespace

std::string text_report(const RunResult& r) {
    const LoadOptions& o = r.options;
    std::string out;
    out += format("tessaly-bench %s: %u players, ramp %g/s (%.1f s), measured %.1f s, %u threads\n",
                  o.url.c_str(), o.players, o.ramp, r.ramp_s, r.measure_s, o.threads);
    out += format("  each player: pos %g Hz, ping %g Hz, set %g Hz, chat %g Hz\n\n", o.pos_hz,
                  o.ping_hz, o.set_hz, o.chat_hz);
    out += format(
        "players  started %llu  admitted %llu  denied %llu  failed %llu  no answer %llu  lost "
        "%llu\n",
        static_cast<unsigned long long>(r.started), static_cast<unsigned long long>(r.admitted),
        static_cast<unsigned long long>(r.denied), static_cast<unsigned long long>(r.failed),
        static_cast<unsigned long long>(r.no_answer), static_cast<unsigned long long>(r.lost));
    for (const auto& [text, n] : r.denies) {
        out += format("  denied %llux: ", static_cast<unsigned long long>(n)) + text + "\n";
    }
    for (const auto& [text, n] : r.failures) {
        out += format("  %llux ", static_cast<unsigned long long>(n)) + text + "\n";
    }
    out += "\nlatency (ms)          count       p50       p90       p99       max\n";
    out += latency_row("upgrade", r.upgrade);
    out += latency_row("welcome", r.welcome);
    out += latency_row("ping round trip", r.ping_rtt);
    out += latency_row("snap interval", r.snap_interval);
    out += latency_row("set relay", r.set_relay);
    out +=
        "  upgrade, welcome: TCP connect to the handshake's answer and to the welcome, over the\n"
        "  whole run; the others only while measuring\n"
        "  snap interval: between one player's consecutive snaps; set relay: send to arrival\n"
        "  at each other player\n";
    out += format("late snaps: %llu of %llu intervals (%.3f%%) above 100 ms + %g ms\n\n",
                  static_cast<unsigned long long>(r.snap_late),
                  static_cast<unsigned long long>(r.snap_interval.count),
                  100.0 * share(r.snap_late, r.snap_interval.count), o.snap_tolerance_ms);
    out += format("received  %.0f msg/s  %.2f MB/s", per_s(r.received.messages, r.measure_s),
                  per_s(r.received.bytes, r.measure_s) / 1e6);
    std::string kinds;
    for (std::size_t k = 0; k < kind_count; ++k) {
        if (r.received.by_kind[k] == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += std::string(kind_name(static_cast<Kind>(k))) +
                 format(" %.0f/s", per_s(r.received.by_kind[k], r.measure_s));
    }
    if (!kinds.empty()) out += "  (" + kinds + ")";
    const auto players = r.admitted - std::min(r.admitted, r.lost);
    out += format("\nwire      %.2f MB/s written by the server (TCP payload)",
                  per_s(r.received.wire_bytes, r.measure_s) / 1e6);
    if (players > 0)
        out += format(", %.1f kB/s per player", per_s(r.received.wire_bytes, r.measure_s) / 1e3 /
                                                    static_cast<double>(players));
    if (r.options.compression) out += ", permessage-deflate offered";
    out += format("\nsent      %.0f msg/s", per_s(r.sent, r.measure_s));
    if (r.send_dropped > 0) {
        out += format("  (%llu not sent: the server fell behind reading)",
                      static_cast<unsigned long long>(r.send_dropped));
    }
    out += "\n";
    out += format("tool      %.3f CPU-s/s while measuring, timer lag p99 %.2f ms, max %.2f ms\n",
                  r.tool_cpu_per_s, ms(r.tool_lag.p99), ms(r.tool_lag.max));
    if (const auto& s = r.server) {
        out += format("server    pid %d: %.3f CPU-s/s while measuring, %.3f over the run\n", s->pid,
                      s->cpu_per_s, s->cpu_per_s_run);
        out += format("          RSS %.1f MB at start, %.1f MB at end, peak %.1f MB",
                      s->rss_start_kb / 1024.0, s->rss_end_kb / 1024.0, s->rss_peak_kb / 1024.0);
        if (s->rss_per_player_kb)
            out += format(", %.1f kB per connected player", *s->rss_per_player_kb);
        out += "\n";
        if (s->vanished) out += "          the server process could not be read at some point\n";
    }
    return out;
}

std::string json_report(const RunResult& r) {
    const LoadOptions& o = r.options;
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("url");
    w.string(o.url);
    w.key("players");
    w.unsigned_integer(o.players);
    w.key("ramp");
    w.number(o.ramp);
    w.key("threads");
    w.unsigned_integer(o.threads);
    w.key("rates_hz");
    w.begin_object();
    for (auto [k, v] : {std::pair{"pos", o.pos_hz},
                        {"ping", o.ping_hz},
                        {"set", o.set_hz},
                        {"chat", o.chat_hz}}) {
        w.key(k);
        w.number(v);
    }
    w.end_object();
    w.key("ramp_s");
    w.number(r.ramp_s);
    w.key("measured_s");
    w.number(r.measure_s);
    for (auto [k, v] : {std::pair{"started", r.started},
                        {"connected", r.connected},
                        {"admitted", r.admitted},
                        {"denied", r.denied},
                        {"failed", r.failed},
                        {"no_answer", r.no_answer},
                        {"lost", r.lost}}) {
        w.key(k);
        w.unsigned_integer(v);
    }
    write_counts(w, "deny_texts", r.denies);
    write_counts(w, "failures", r.failures);
    w.key("latency_ms");
    w.begin_object();
    write_latency(w, "upgrade", r.upgrade);
    write_latency(w, "welcome", r.welcome);
    write_latency(w, "ping_rtt", r.ping_rtt);
    write_latency(w, "snap_interval", r.snap_interval);
    write_latency(w, "set_relay", r.set_relay);
    w.end_object();
    w.key("late_snaps");
    w.begin_object();
    w.key("tolerance_ms");
    w.number(o.snap_tolerance_ms);
    w.key("count");
    w.unsigned_integer(r.snap_late);
    w.key("share");
    w.number(share(r.snap_late, r.snap_interval.count));
    w.end_object();
    w.key("received");
    w.begin_object();
    w.key("messages");
    w.unsigned_integer(r.received.messages);
    w.key("bytes");
    w.unsigned_integer(r.received.bytes);
    w.key("messages_per_s");
    w.number(per_s(r.received.messages, r.measure_s));
    w.key("bytes_per_s");
    w.number(per_s(r.received.bytes, r.measure_s));
    w.key("wire_bytes");
    w.unsigned_integer(r.received.wire_bytes);
    w.key("wire_bytes_per_s");
    w.number(per_s(r.received.wire_bytes, r.measure_s));
    w.key("by_kind");
    w.begin_object();
    for (std::size_t k = 0; k < kind_count; ++k) {
        w.key(kind_name(static_cast<Kind>(k)));
        w.unsigned_integer(r.received.by_kind[k]);
    }
    w.end_object();
    w.end_object();
    w.key("sent");
    w.begin_object();
    w.key("messages");
    w.unsigned_integer(r.sent);
    w.key("messages_per_s");
    w.number(per_s(r.sent, r.measure_s));
    w.key("dropped");
    w.unsigned_integer(r.send_dropped);
    w.end_object();
    w.key("tool");
    w.begin_object();
    w.key("cpu_s_per_s");
    w.number(r.tool_cpu_per_s);
    write_latency(w, "timer_lag_ms", r.tool_lag);
    w.end_object();
    if (const auto& s = r.server) {
        w.key("server");
        w.begin_object();
        w.key("pid");
        w.integer(s->pid);
        w.key("vanished");
        w.boolean(s->vanished);
        w.key("cpu_s_per_s");
        w.number(s->cpu_per_s);
        w.key("cpu_s_per_s_run");
        w.number(s->cpu_per_s_run);
        for (auto [k, v] : {std::pair{"rss_start_kb", s->rss_start_kb},
                            {"rss_end_kb", s->rss_end_kb},
                            {"rss_peak_kb", s->rss_peak_kb},
                            {"rss_hwm_kb", s->rss_hwm_kb}}) {
            w.key(k);
            w.unsigned_integer(v);
        }
        w.key("rss_per_player_kb");
        if (s->rss_per_player_kb)
            w.number(*s->rss_per_player_kb);
        else
            w.null();
        w.end_object();
    }
    w.end_object();
    out += "\n";
    return out;
}

}  // namespace tessaly::load
