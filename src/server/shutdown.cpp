#include "server/shutdown.hpp"

#include "protocol/console.hpp"
#include "server/control_socket.hpp"
#if TESSALY_UPNP
#include "server/upnp/upnp_hint.hpp"
#endif

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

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

}  // namespace

void stop_server(const std::shared_ptr<LockedHub>& hub) {
    hub->with([](Hub& hub) {
        remove_control_socket();  // nobody new asks a server on its way out
        int status = 0;
        hub.save({.cause = SaveCause::stop, .answer = [&status](const SaveOutcome& saved) {
                      if (!saved.written) status = world_not_saved_status;
                  }});
#if TESSALY_UPNP
        release_port_mapping();
#endif
        console_line("Server stopped");
        flush_console();
        // At once: other tasks and open connections are not waited for.
        std::_Exit(status);
    });
}

namespace {

// SIGUSR1 saves as the console's save does; SIGUSR2 only says it came. Neither
// ends the server, and both are answered for as long as it runs.
void answer_chores(const SignalSet& signals, const std::shared_ptr<LockedHub>& hub) {
    signals->async_wait([signals, hub](const boost::system::error_code& error, int number) {
        if (error) return;
        if (number == SIGUSR1) {
            hub->with([](Hub& h) {
                if (!h.world_path()) {
                    console_line(
                        "SIGUSR1: world persistence is off (\"world\": \"\"): nothing to save");
                    return;
                }
                console_line("SIGUSR1: saving the world");
                h.save({.cause = SaveCause::console});
            });
        } else {
            console_line("SIGUSR2 ignored (SIGUSR1 saves the world)");
        }
        answer_chores(signals, hub);
    });
}

}  // namespace

void start_shutdown_watcher(boost::asio::any_io_executor executor,
                            const std::shared_ptr<LockedHub>& hub) {
    SignalSet chores = std::make_shared<boost::asio::signal_set>(executor);
    boost::system::error_code chores_ec;
    chores->add(SIGUSR1, chores_ec);
    if (!chores_ec) chores->add(SIGUSR2, chores_ec);
    if (!chores_ec) answer_chores(chores, hub);

    SignalSet signals = std::make_shared<boost::asio::signal_set>(executor);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    // Ctrl-\ in a terminal: a stop like Ctrl-C, not a dump that loses the world.
    if (!ec) signals->add(SIGQUIT, ec);
    // The terminal closed: nobody can press Ctrl-C any more. Started under
    // nohup, the hang-up stays ignored as asked.
    if (!ec && !ignored_from_start(SIGHUP)) signals->add(SIGHUP, ec);
    if (ec) return;
    signals->async_wait([signals, hub](const boost::system::error_code& error, int) {
        if (error) return;
        stop_server(hub);
        swallow_signals(signals);
    });
}

}  // namespace tessaly
