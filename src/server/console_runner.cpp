#include "server/console_runner.hpp"

#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "protocol/console.hpp"

namespace tessaly {

namespace {

// The disk work of a command (the configuration file's, for reload and the
// whitelist) on its own thread, in the order asked, then `then` on the home loop.
template <class Then>
void prepare_then(const ConsoleTarget& target, ConsoleCommand command, Then then) {
    auto prepare = [home = target.home, running = target.running, command = std::move(command),
                    then = std::move(then)]() mutable {
        prepare_console_command(command, running.get());  // off the hub's lock
        boost::asio::post(home, [command = std::move(command), then = std::move(then)]() mutable {
            then(std::move(command));
        });
    };
    if (target.preparing)
        boost::asio::post(target.preparing, std::move(prepare));
    else
        prepare();
}

}  // namespace

void run_console_line(const ConsoleTarget& target, ConsoleCommand command,
                      std::function<void(const ConsoleReply&)> answer, LaterReply later) {
    prepare_then(
        target, std::move(command),
        [hub = target.hub, stop = target.stop, running = target.running, answer = std::move(answer),
         later = std::move(later)](ConsoleCommand command) mutable {
            // Moved in: when the hub is held, this runs after the post has returned.
            hub->with([stop = std::move(stop), running = std::move(running),
                       command = std::move(command), answer = std::move(answer),
                       later = std::move(later)](Hub& h) {
                auto reply = run_console_command(h, command, std::chrono::system_clock::now(),
                                                 running.get(), later);
                answer(reply);
                // Queued behind this hold: stopping takes the lock itself.
                if (reply.stop) stop();
            });
        });
}

void run_op_line(const ConsoleTarget& target, std::uint32_t pid, std::string name,
                 std::string line) {
    boost::asio::post(target.home, [target, pid, name = std::move(name), line = std::move(line)] {
        console_line("[op " + console_safe(name) + "] " + console_safe(logged_line(line)));
        ConsoleCommand command = parse_console_command(line);
        if (const auto* entry = find_console_command(command.name); entry && !entry->ops_may) {
            target.hub->with([pid](Hub& hub) { hub.tell(pid, "Ops cannot stop the server"); });
            return;
        }
        // A later outcome (a save's) comes on the saver's thread: back to the home loop for the
        // hub.
        LaterReply later = [home = target.home, hub = target.hub, pid](std::string outcome, bool) {
            if (outcome.empty()) return;  // the end alone (a ban written): nothing more to tell
            boost::asio::post(home, [hub, pid, outcome = std::move(outcome)] {
                hub->with([pid, outcome](Hub& h) { h.tell(pid, outcome); });
            });
        };
        prepare_then(target, std::move(command),
                     [hub = target.hub, running = target.running, pid,
                      later = std::move(later)](ConsoleCommand command) mutable {
                         hub->with([running = std::move(running), command = std::move(command), pid,
                                    later = std::move(later)](Hub& hub) {
                             const auto reply =
                                 run_console_command(hub, command, std::chrono::system_clock::now(),
                                                     running.get(), later);
                             for (const auto& reply_line : reply.lines) hub.tell(pid, reply_line);
                         });
                     });
    });
}

}  // namespace tessaly
