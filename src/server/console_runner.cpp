#include "server/console_runner.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <utility>

namespace tessaly {

void run_console_line(const ConsoleTarget& target, ConsoleCommand command,
                      std::function<void(const ConsoleReply&)> answer, LaterReply later) {
    prepare_console_command(command, target.running.get());  // off the hub's lock
    boost::asio::post(target.home, [hub = target.hub, stop = target.stop, running = target.running,
                                    command = std::move(command), answer = std::move(answer),
                                    later = std::move(later)]() mutable {
        // Moved in: when the hub is held, this runs after the post has returned.
        hub->with([stop = std::move(stop), running = std::move(running), command = std::move(command),
                   answer = std::move(answer), later = std::move(later)](Hub& h) {
            auto reply = run_console_command(h, command, std::chrono::system_clock::now(),
                                             running.get(), later);
            answer(reply);
            // Queued behind this hold: stopping takes the lock itself.
            if (reply.stop) stop();
        });
    });
}

}  // namespace tessaly
