/*
 * Backs up the world again and again with a set pause, skipping the rounds in which nothing
 * changed. start_backups makes the timer and hangs set_period on the running server; each wait
 * that runs out saves under the hub's lock and then arms the next. The period and the timer are
 * touched only in handlers on the timer's executor, so they need no lock as long as that executor
 * runs one handler at a time.
 */
#include "server/backup_timer.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <chrono>

namespace tessaly {

BackupTimer::BackupTimer(boost::asio::any_io_executor executor, std::shared_ptr<LockedHub> hub,
                         std::shared_ptr<RunningServer> running)
    : hub_(std::move(hub)), running_(std::move(running)), timer_(std::move(executor)) {}

void BackupTimer::set_period(double minutes) {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this(), minutes] {
        // The minutes may be fractional: 0.5 becomes 30 seconds.
        self->period_ = std::chrono::duration_cast<boost::asio::steady_timer::duration>(
            std::chrono::duration<double, std::ratio<60>>(minutes));
        // With a period of zero arm returns without touching the timer, so this cancel is what
        // ends a wait already under way.
        self->timer_.cancel();
        self->arm();
    });
}

void BackupTimer::arm() {
    if (period_ <= boost::asio::steady_timer::duration::zero()) return;
    timer_.expires_after(period_);
    // The pending wait holds a shared_ptr to this object and so keeps it alive until on_timer has
    // run.
    timer_.async_wait(boost::beast::bind_front_handler(&BackupTimer::on_timer, shared_from_this()));
}

void BackupTimer::on_timer(boost::beast::error_code ec) {
    if (ec) return;  // cancelled by a new period, which has armed the timer again
    hub_->with([running = running_](Hub& hub) {
        if (hub.changed_since_backup())
            hub.save({.cause = SaveCause::backup,
                      .at = std::chrono::system_clock::now(),
                      .kept = running->config.backups_kept});
    });
    // Armed again even when there was nothing to save. The period counts from here, so the time
    // spent under the lock adds to the pause.
    arm();
}

void start_backups(boost::asio::any_io_executor executor, const std::shared_ptr<LockedHub>& hub,
                   const std::shared_ptr<RunningServer>& running) {
    if (!hub->unlocked().world_path()) return;
    auto timer = std::make_shared<BackupTimer>(std::move(executor), hub, running);
    // The callback also keeps the timer alive while the period is zero and no wait holds it, so a
    // later reload can still turn backups on.
    running->backup_period_changed = [timer](double minutes) { timer->set_period(minutes); };
    timer->set_period(running->config.backup_every_minutes);
}

}  // namespace tessaly
