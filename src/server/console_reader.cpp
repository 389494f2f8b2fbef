#include "server/console_reader.hpp"

#include "server/console.hpp"
#include "server/console_commands.hpp"

#include <iostream>
#include <string>
#include <thread>

namespace tessaly {

void start_console(std::shared_ptr<LockedHub> hub, std::function<void()> stop) {
    std::thread([hub = std::move(hub), stop = std::move(stop)] {
        std::string line;
        while (std::getline(std::cin, line)) {
            auto command = parse_console_command(line);
            if (command.name.empty()) continue;
            hub->with([command = std::move(command), stop](Hub& h) {
                auto reply = run_console_command(h, command, std::chrono::system_clock::now());
                for (const auto& text : reply.lines) console_line(text);
                if (reply.stop) stop();
            });
        }
    }).detach();
}

}  // namespace tessaly
