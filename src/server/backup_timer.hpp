// The automatic backups: every backup_every_minutes, a dated copy of the
// world when it changed since the last one (Hub::save, SaveCause::backup).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>

#include "game/locked_hub.hpp"
#include "server/running_server.hpp"

namespace tessaly {

class BackupTimer : public std::enable_shared_from_this<BackupTimer> {
public:
    BackupTimer(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub,
                std::shared_ptr<RunningServer> running);

    // Due a period (in minutes; 0: never) from now. From any thread: the
    // timer itself is only touched on its executor.
    void set_period(double minutes);

private:
    void arm();
    void on_timer(boost::beast::error_code ec);

    std::shared_ptr<LockedHub> hub_;
    std::shared_ptr<RunningServer> running_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer::duration period_{};  // zero: off
};

// Starts the backups on `executor` with the configured period, when the
// world has a file; a reload's new period reaches the timer through `running`.
// Call before the hub is shared.
void start_backups(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub,
                   const std::shared_ptr<RunningServer>& running);

}  // namespace tessaly
