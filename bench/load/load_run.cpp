#include "load_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "probe.hpp"
#include "proc_sampler.hpp"
#include "sim_player.hpp"

namespace tessaly::load {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto control_period = 10ms;    // the ramp's resolution
constexpr int progress_every = 100;      // control ticks: once a second
constexpr auto close_grace = 3s;         // for the players to close after the stop
constexpr auto overrun_allowance = 15s;  // beyond the planned end, the run is cut

// 950 msg/s, 12.3k msg/s, 1.8 MB/s: the progress line stays short.
std::string human_rate(double per_s, const char* unit) {
    char buf[48];
    // A byte unit takes its prefix directly ("1.8 MB/s"), while a counted unit keeps the space
    // after it ("12.3k msg/s").
    const bool bytes = unit[0] == 'B';
    if (per_s >= 1e6)
        std::snprintf(buf, sizeof buf, bytes ? "%.1f M%s" : "%.1fM %s", per_s / 1e6, unit);
    else if (per_s >= 1e3)
        std::snprintf(buf, sizeof buf, bytes ? "%.1f k%s" : "%.1fk %s", per_s / 1e3, unit);
    else
        std::snprintf(buf, sizeof buf, "%.0f %s", per_s, unit);
    return buf;
}

// One event loop per thread, each with its share of the players: threads
// sharing one loop spent more time contending for it than reading.
using LoopPool = std::vector<std::unique_ptr<net::io_context>>;

// Drives the run from the first loop: a 10 ms tick starts players at the
// ramp's pace, every 100th tick writes the progress line, and the tick after
// the duration stops everything.
class Controller {
public:
    // Needs at least one loop, since the timer lives on the first. The options are kept by
    // reference and must outlive the controller.
    Controller(LoopPool& loops, const LoadOptions& o, tcp::resolver::results_type endpoints,
               bool progress)
        : loops_(loops),
          o_(o),
          endpoints_(std::move(endpoints)),
          metrics_(o.players),
          timer_(*loops.front()),
          progress_(progress) {
        result_.options = o;
    }

    void start() {
        if (o_.server_pid) {
            // Taken before any player starts: the baseline for the memory growth and for the CPU
            // time of the whole run.
            first_ = sample_process(*o_.server_pid);
            if (!first_) server_vanished_ = true;
            peak_kb_ = first_ ? first_->rss_kb : 0;
        }
        // Posted rather than called, so that the timer and the player list are touched by the
        // loop's thread alone.
        net::post(timer_.get_executor(), [this] { tick(); });
    }

    bool finished() const { return finished_.load(); }

    // Stops the players from any thread; used when the run overran its plan.
    void force_finish() {
        net::post(timer_.get_executor(), [this] { finish(); });
    }

    // Moves the result out, so it is for one call, after the loop threads have ended.
    RunResult take_result() { return std::move(result_); }

private:
    std::int64_t elapsed_us() const { return metrics_.now_us(); }

    void tick() {
        // Cancelling the timer can't withdraw a handler that is already queued, so a tick may
        // still arrive after finish().
        if (finished_) return;
        const std::int64_t now = elapsed_us();
        // The first tick was posted, not timed, so it has no expiry to be late against.
        if (ticks_ > 0) {
            const auto late = std::chrono::steady_clock::now() - timer_.expiry();
            lag_.record(static_cast<std::uint64_t>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::microseconds>(late).count())));
        }
        if (!measuring_) launch_due(now);
        if (measuring_ && now - window_start_us_ >= std::llround(o_.duration_s * 1e6))
            return finish();
        if (++ticks_ % progress_every == 0) on_second(now);
        // Rearmed from the present moment, so a slow tick delays the later ones instead of
        // bunching them. The ramp doesn't suffer, because launch_due works from elapsed time and
        // not from the tick count.
        timer_.expires_after(control_period);
        timer_.async_wait([this](beast::error_code ec) {
            if (!ec) tick();
        });
    }

    void launch_due(std::int64_t now) {
        // The + 1 starts the first player at once. At a ramp of 50 per second, 100 ms gives 5 + 1
        // = 6 players due, and a late tick launches all that have fallen due since the last one.
        const double due = std::floor(o_.ramp * static_cast<double>(now) / 1e6) + 1;
        const auto target = static_cast<unsigned>(std::min<double>(o_.players, due));
        while (players_.size() < target) {
            const auto index = static_cast<unsigned>(players_.size());
            // Players are dealt out in turn: with 4 loops, player 5 goes to loop 1.
            auto p =
                std::make_shared<SimPlayer>(*loops_[index % loops_.size()], o_, metrics_, index);
            p->start(endpoints_);
            players_.push_back(std::move(p));
        }
        // The window opens when the last player is started, not admitted, so connections and joins
        // may still be under way in it.
        if (players_.size() == o_.players) begin_window(now);
    }

    void begin_window(std::int64_t now) {
        measuring_ = true;
        window_start_us_ = now;
        result_.ramp_s = static_cast<double>(now) / 1e6;
        // The counters run from the start of the run; gather() subtracts these values to leave the
        // window's share.
        traffic_start_ = metrics_.traffic();
        sent_start_ = metrics_.sent.load();
        if (o_.server_pid) window_first_ = sample_server();
        tool_first_ = sample_process(static_cast<int>(getpid()));
        metrics_.set_measuring(true);
    }

    // Call only with a server pid set. One failed reading marks the server as vanished for good,
    // even if a later one succeeds.
    std::optional<ProcSample> sample_server() {
        auto s = sample_process(*o_.server_pid);
        if (!s)
            server_vanished_ = true;
        else
            peak_kb_ = std::max(peak_kb_, s->rss_kb);
        return s;
    }

    void on_second(std::int64_t now) {
        std::optional<ProcSample> s;
        if (o_.server_pid) s = sample_server();
        const Traffic t = metrics_.traffic();
        const double dt = static_cast<double>(now - last_progress_us_) / 1e6;
        if (progress_ && dt > 0) {
            // Appended to the carriage return, not added in front of a
            // temporary: g++ 12 warns about that insert for no reason.
            std::string line(1, '\r');
            line +=
                std::to_string(now / 1'000'000) + " s  started " +
                std::to_string(metrics_.started.load()) + "/" + std::to_string(o_.players) +
                "  admitted " + std::to_string(metrics_.admitted.load()) + "  denied " +
                std::to_string(metrics_.denied.load()) + "  failed " +
                std::to_string(metrics_.failed.load()) + "  lost " +
                std::to_string(metrics_.lost.load()) + "  |  in " +
                human_rate(static_cast<double>(t.messages - last_traffic_.messages) / dt, "msg/s") +
                " " + human_rate(static_cast<double>(t.bytes - last_traffic_.bytes) / dt, "B/s");
            if (s && last_cpu_) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "  |  server %.2f cpu-s/s %.0f MB",
                              (s->cpu_seconds - *last_cpu_) / dt,
                              static_cast<double>(s->rss_kb) / 1024);
                line += buf;
            }
            line += "\033[K";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
        if (s) last_cpu_ = s->cpu_seconds;
        last_traffic_ = t;
        last_progress_us_ = now;
    }

    void finish() {
        if (finished_) return;
        const std::int64_t now = elapsed_us();
        metrics_.set_measuring(false);
        if (!measuring_) begin_window(now);  // cut during the ramp: an empty window
        std::optional<ProcSample> last;
        // Sampled while the players are still connected, so the final memory figure includes what
        // they cost.
        if (o_.server_pid) last = sample_server();
        gather(now, last);
        // Stopped after gather(), so that the closing connections can't alter the figures.
        for (auto& p : players_) p->stop();
        players_.clear();
        // After force_finish() a wait is usually still pending; it ends with an error and its
        // handler starts no new tick.
        timer_.cancel();
        if (progress_) std::fputs("\n", stderr);
        // Set last: whoever sees it true knows that the figures are gathered and the players have
        // been told to stop.
        finished_ = true;
    }

    void gather(std::int64_t now, const std::optional<ProcSample>& last) {
        RunResult& r = result_;
        r.measure_s = static_cast<double>(now - window_start_us_) / 1e6;
        r.started = metrics_.started.load();
        r.connected = metrics_.connected.load();
        r.admitted = metrics_.admitted.load();
        r.denied = metrics_.denied.load();
        r.failed = metrics_.failed.load();
        r.lost = metrics_.lost.load();
        r.no_answer = r.started - std::min(r.started, r.admitted + r.denied + r.failed);
        r.denies = metrics_.denies();
        r.failures = metrics_.failures();
        r.upgrade = metrics_.upgrade.summary();
        r.welcome = metrics_.welcome.summary();
        r.ping_rtt = metrics_.ping_rtt.summary();
        r.snap_interval = metrics_.snap_interval.summary();
        r.set_relay = metrics_.set_relay.summary();
        r.snap_late = metrics_.snap_late.load();
        const Traffic t = metrics_.traffic();
        r.received.messages = t.messages - traffic_start_.messages;
        r.received.bytes = t.bytes - traffic_start_.bytes;
        r.received.wire_bytes = t.wire_bytes - traffic_start_.wire_bytes;
        for (std::size_t k = 0; k < kind_count; ++k) {
            r.received.by_kind[k] = t.by_kind[k] - traffic_start_.by_kind[k];
        }
        r.sent = metrics_.sent.load() - sent_start_;
        r.send_dropped = metrics_.send_dropped.load();
        if (o_.server_pid) r.server = usage(now, last);
        r.tool_lag = lag_.summary();
        const auto tool_last = sample_process(static_cast<int>(getpid()));
        if (tool_first_ && tool_last && r.measure_s > 0) {
            r.tool_cpu_per_s = (tool_last->cpu_seconds - tool_first_->cpu_seconds) / r.measure_s;
        }
    }

    ServerUsage usage(std::int64_t now, const std::optional<ProcSample>& last) const {
        ServerUsage u;
        u.pid = *o_.server_pid;
        u.vanished = server_vanished_;
        u.rss_peak_kb = peak_kb_;
        // If either sample is missing, the fields set here keep their defaults.
        if (first_ && last) {
            u.rss_start_kb = first_->rss_kb;
            u.rss_end_kb = last->rss_kb;
            u.rss_hwm_kb = last->peak_kb;
            if (now > 0)
                u.cpu_per_s_run =
                    (last->cpu_seconds - first_->cpu_seconds) / (static_cast<double>(now) / 1e6);
            const std::uint64_t connected =
                result_.admitted - std::min(result_.admitted, result_.lost);
            if (connected > 0) {
                // Converted before subtracting, so memory that shrank gives a negative figure
                // instead of wrapping. Growth from 100,000 to 150,000 kB with 1,000 players
                // connected gives 50 kB each.
                u.rss_per_player_kb =
                    (static_cast<double>(last->rss_kb) - static_cast<double>(first_->rss_kb)) /
                    static_cast<double>(connected);
            }
        }
        // A run cut during the ramp has a window of zero length, and the rate stays 0.
        if (window_first_ && last && result_.measure_s > 0) {
            u.cpu_per_s = (last->cpu_seconds - window_first_->cpu_seconds) / result_.measure_s;
        }
        return u;
    }

    LoopPool& loops_;
    const LoadOptions& o_;
    const tcp::resolver::results_type endpoints_;
    RunMetrics metrics_;
    net::steady_timer timer_;
    const bool progress_;
    std::vector<std::shared_ptr<SimPlayer>> players_;
    bool measuring_ = false;
    std::int64_t window_start_us_ = 0;
    long ticks_ = 0;
    Traffic traffic_start_, last_traffic_;
    std::uint64_t sent_start_ = 0;
    std::int64_t last_progress_us_ = 0;
    std::optional<double> last_cpu_;
    std::optional<ProcSample> first_, window_first_, tool_first_;
    LatencyHistogram lag_;
    std::uint64_t peak_kb_ = 0;
    bool server_vanished_ = false;
    // Atomic because the thread in run_load polls it while the first loop's thread sets it.
    std::atomic<bool> finished_{false};
    RunResult result_;
};

}  // namespace

std::variant<RunResult, RunError> run_load(const LoadOptions& options, bool progress) {
    // A server that fails the probe ends the run here, before any thread exists.
    auto probed = probe(options);
    if (auto* e = std::get_if<std::string>(&probed)) return RunError{*e};

    LoopPool loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    for (unsigned i = 0; i < options.threads; ++i) {
        loops.push_back(std::make_unique<net::io_context>(1));
        // Without a guard, run() would return at once on a loop that has no players yet.
        work.push_back(net::make_work_guard(*loops.back()));
    }
    // Declared after the loops, so its timer is destroyed before the io_context it belongs to.
    Controller control(loops, options, std::get<Endpoints>(probed), progress);
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    control.start();

    // 1,000 players at 100 per second and 30 s of measuring plan 40 s, so the run is cut at 55 s.
    const auto planned = std::chrono::duration<double>(
        static_cast<double>(options.players) / options.ramp + options.duration_s);
    const auto cut_at = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(planned) +
                        overrun_allowance;
    while (!control.finished() && std::chrono::steady_clock::now() < cut_at)
        std::this_thread::sleep_for(20ms);
    if (!control.finished()) control.force_finish();
    // One deadline covers both waits below: time spent waiting for a forced finish is taken from
    // the time left for closing.
    const auto grace_end = std::chrono::steady_clock::now() + close_grace;
    while (!control.finished() && std::chrono::steady_clock::now() < grace_end)
        std::this_thread::sleep_for(20ms);

    work.clear();  // the threads return once the players have closed
    const auto all_stopped = [&loops] {
        return std::all_of(loops.begin(), loops.end(),
                           [](const auto& loop) { return loop->stopped(); });
    };
    while (!all_stopped() && std::chrono::steady_clock::now() < grace_end)
        std::this_thread::sleep_for(20ms);
    // Ends loops that still have work after the grace; otherwise the joins could block without
    // limit.
    for (auto& loop : loops) loop->stop();
    // Once joined, no handler can still be writing the result that is moved out next.
    for (auto& t : threads) t.join();
    return control.take_result();
}

}  // namespace tessaly::load
