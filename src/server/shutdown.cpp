#include "server/shutdown.hpp"

#include "protocol/console.hpp"
#if TESSALY_UPNP
#include "server/upnp/upnp_hint.hpp"
#endif

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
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

}  // namespace

void stop_server(const std::shared_ptr<LockedHub>& hub) {
    hub->with([](Hub& hub) {
        if (hub.world_path) {
            hub.save_world();  // a failed save has printed its own warning
            console_line("World saved");
        }
#if TESSALY_UPNP
        release_port_mapping();
#endif
        console_line("Server stopped");
        std::fflush(stdout);  // not every stream: one may be held by a read
        std::fflush(stderr);
        // At once: other tasks and open connections are not waited for.
        std::_Exit(0);
    });
}

void start_shutdown_watcher(boost::asio::any_io_executor executor,
                            const std::shared_ptr<LockedHub>& hub) {
    SignalSet signals = std::make_shared<boost::asio::signal_set>(executor);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) return;
    signals->async_wait([signals, hub](const boost::system::error_code& error, int) {
        if (error) return;
        stop_server(hub);
        swallow_signals(signals);
    });
}

}  // namespace tessaly
