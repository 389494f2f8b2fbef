// One console line, from whichever console typed it (standard input or the
// control socket): every console runs its lines through here, so they reach
// the same commands, one at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "game/locked_hub.hpp"
#include "server/console_commands.hpp"

namespace tessaly {

// What every console shares: the runtime's home loop, the hub, the stop, the
// running server that reload and status read, and the one thread that does
// the commands' disk work (none: the calling thread does it).
struct ConsoleTarget {
    boost::asio::any_io_executor home;
    std::shared_ptr<LockedHub> hub;
    std::function<void()> stop;
    std::shared_ptr<RunningServer> running;
    boost::asio::any_io_executor preparing = {};
};

// Does the command's disk work on `preparing` (prepare_console_command), never
// on the home loop, which runs the hub's queued work; then runs `command`
// under the hub's lock, posted to the home loop. `answer` is given the reply
// within that hold (on the home loop);
// a stop the command asks for follows once the hold ends. `later` is handed
// to the command (see LaterReply).
void run_console_line(const ConsoleTarget& target, ConsoleCommand command,
                      std::function<void(const ConsoleReply&)> answer, LaterReply later = {});

// An op's "/" chat, `line` without the "/": logged as "[op NAME] LINE", then
// run as a console line (its disk work off the hub's lock, like any other);
// each reply line goes back to that op alone as a "sys". Ops may not stop
// the server. Call it from anywhere; it posts to the home loop.
void run_op_line(const ConsoleTarget& target, std::uint32_t pid, std::string name,
                 std::string line);

}  // namespace tessaly
