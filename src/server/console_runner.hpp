// One console line, from whichever console typed it (standard input or the
// control socket): every console runs its lines through here, so they reach
// the same commands, one at a time.
#pragma once

#include "game/locked_hub.hpp"
#include "server/console_commands.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace tessaly {

// What every console shares: the runtime's home loop, the hub, the stop, and
// the running server that reload and status read.
struct ConsoleTarget {
    boost::asio::any_io_executor home;
    std::shared_ptr<LockedHub> hub;
    std::function<void()> stop;
    std::shared_ptr<RunningServer> running;
};

// Does the command's disk work on the calling thread (prepare_console_command),
// then runs `command` under the hub's lock, posted to the home loop. `answer` is
// given the reply within that hold (so on whichever thread holds the hub);
// a stop the command asks for follows once the hold ends. `later` is handed
// to the command (see LaterReply).
void run_console_line(const ConsoleTarget& target, ConsoleCommand command,
                      std::function<void(const ConsoleReply&)> answer, LaterReply later = {});

// An op's "/" chat, `line` without the "/": logged as "[op NAME] LINE", then
// run as a console line (its disk work off the hub's lock, like any other);
// each reply line goes back to that op alone as a "sys". Ops may not stop
// the server. Call it from anywhere; it posts to the home loop.
void run_op_line(const ConsoleTarget& target, std::uint32_t pid, std::string name, std::string line);

}  // namespace tessaly
