#include "server/shutdown.hpp"

#include "disk/world_saver.hpp"
#include "protocol/console.hpp"
#include "protocol/server_msg.hpp"
#if TESSALY_UPNP
#include "server/upnp/upnp_hint.hpp"
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tessaly {

namespace {

using SignalSet = std::shared_ptr<boost::asio::signal_set>;

// Later signals stay caught but unanswered, so a second Ctrl-C cannot cut a save short.
void swallow_signals(const SignalSet& signals) {
    signals->async_wait([signals](const boost::system::error_code& error, int) {
        if (!error) swallow_signals(signals);
    });
}

bool ignored_from_start(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// After a failed final save: the world where it can still be found, and the
// status that tells the operator's tools it was not saved.
int keep_unsaved_world(const WorldSnapshot& snapshot, const std::filesystem::path& path) {
    std::string error;
    const std::string world = path.string();
    if (auto emergency = write_emergency_copy(snapshot, error)) {
        console_warning("WARNING: The world could not be saved to " + world +
                        " and was written to " + emergency->string() + " instead");
    } else {
        console_warning("WARNING: The world could not be saved to " + world +
                        ", and not to an emergency file either (" + error +
                        "): the changes since the last save are lost");
    }
    return world_not_saved_status;
}

// The end, under the hub's lock: at once, other tasks and open connections
// are not waited for.
[[noreturn]] void end_process(int status) {
#if TESSALY_UPNP
    release_port_mapping();
#endif
    console_line("Server stopped");
    std::fflush(stdout);  // not every stream: one may be held by a read
    std::fflush(stderr);
    std::_Exit(status);
}

// The players' way out once the world is saved: each is told and closed, and
// the process ends when they have all gone or the courtesy is over.
class Leaving : public std::enable_shared_from_this<Leaving> {
public:
    Leaving(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub, int status)
        : timer_(std::move(executor)),
          hub_(std::move(hub)),
          status_(status),
          deadline_(std::chrono::steady_clock::now() + stop_courtesy) {}

    // Under the lock: the players not told yet (one who joined meanwhile too).
    void say_goodbye(const Hub& hub) {
        const SharedText text =
            make_text(encode_server_msg(server::Sys{std::string(stopping_text)}));
        for (const auto& [pid, player] : hub.players()) {
            if (!player.outbox || !told_.insert(pid).second) continue;
            player.outbox->send(text);
            player.outbox->close(stopping_close_code, std::string(stopping_text));
        }
    }

    // On the executor: looks again in a moment, under the lock.
    void wait() {
        timer_.expires_after(look_again);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->hub_->with([self](Hub& hub) {
                if (hub.players().empty() || std::chrono::steady_clock::now() >= self->deadline_)
                    end_process(self->status_);
                self->say_goodbye(hub);
                boost::asio::post(self->timer_.get_executor(), [self] { self->wait(); });
            });
        });
    }

private:
    static constexpr auto look_again = std::chrono::milliseconds(20);

    boost::asio::steady_timer timer_;
    std::shared_ptr<LockedHub> hub_;
    const int status_;
    const std::chrono::steady_clock::time_point deadline_;
    std::set<std::uint32_t> told_;  // touched under the lock only
};

}  // namespace

void stop_server(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub) {
    static std::atomic<bool> begun{false};
    if (begun.exchange(true)) return;  // a second stop (a signal, then "stop") waits for the first
    hub->with([executor = std::move(executor), hub](Hub& h) {
        int status = 0;
        if (const auto& path = h.world_path()) {
            // Through the saver like every save, after the one in flight. The
            // only wait for the disk under the lock: nothing is saved after it.
            WorldSnapshot snapshot = h.world_snapshot();
            if (h.saver() && h.saver()->save_and_wait(snapshot, *path))
                console_line("World saved");
            else
                status = keep_unsaved_world(snapshot, *path);
        }
        h.begin_stop();
        auto leaving = std::make_shared<Leaving>(executor, hub, status);
        leaving->say_goodbye(h);
        if (h.players().empty()) end_process(status);
        boost::asio::post(executor, [leaving] { leaving->wait(); });
    });
}

void start_shutdown_watcher(boost::asio::any_io_executor executor,
                            const std::shared_ptr<LockedHub>& hub) {
    SignalSet signals = std::make_shared<boost::asio::signal_set>(executor);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    // The terminal closed: nobody can press Ctrl-C any more. Started under
    // nohup, the hang-up stays ignored as asked.
    if (!ec && !ignored_from_start(SIGHUP)) signals->add(SIGHUP, ec);
    if (ec) return;
    signals->async_wait([signals, hub](const boost::system::error_code& error, int) {
        if (error) return;
        stop_server(signals->get_executor(), hub);
        swallow_signals(signals);
    });
}

}  // namespace tessaly
