// The binary as a control client (`ctl`, `console`) beside a test server.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/server_process.hpp"

namespace tessaly::e2e {

using ClientEnv = std::map<std::string, std::optional<std::string>>;

// How a client run ended, and what it printed.
struct Ran {
    int code = -1;
    std::vector<std::string> out, err;
};

// Its status and lines, for failure messages.
std::string shown(const Ran& ran);

// The binary as a client in `dir`, found as the server there finds its files;
// a service on this machine is never asked by mistake.
ChildSpec client_launch(const std::filesystem::path& dir, const std::vector<std::string>& args,
                        ClientEnv env = {}, const std::vector<std::string>& launcher = {});

// Runs it to its end (within the backstop).
Ran run_client(const std::filesystem::path& dir, const std::vector<std::string>& args,
               ClientEnv env = {}, const std::vector<std::string>& launcher = {});

// `ctl WORDS...` beside `server`.
Ran ctl(ServerProcess& server, const std::vector<std::string>& words);

}  // namespace tessaly::e2e
