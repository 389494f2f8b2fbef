/*
 * Runs the binary as a short-lived client in a given directory and gathers its exit code and
 * output; ctl and run_client both go through client_launch for the command line and environment.
 */
#include "support/control_run.hpp"

namespace tessaly::e2e {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

std::string shown(const Ran& ran) {
    std::string text = "exit " + std::to_string(ran.code) + "\n";
    for (const auto& l : ran.out) text += "out: " + l + "\n";
    for (const auto& l : ran.err) text += "err: " + l + "\n";
    return text;
}

ChildSpec client_launch(const fs::path& dir, const Texts& args, ClientEnv env,
                        const Texts& launcher) {
    // A launcher goes in front, so its first word becomes the program started and the binary one
    // of its arguments.
    Texts argv = launcher;
    argv.push_back(TESSALY_SERVER_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so the caller's value, or its nullopt for removal,
    // wins over these defaults.
    env.emplace("CONFIG_PATH", "server-config.json");
    env.emplace("TESSALY_SERVICE_SOCKET", (dir / "no-service" / "tessaly.sock").string());
    return ChildSpec{argv, dir, env};
}

Ran run_client(const fs::path& dir, const Texts& args, ClientEnv env, const Texts& launcher) {
    ChildProcess child(client_launch(dir, args, std::move(env), launcher));
    Ran ran;
    const auto status = child.wait_exit(backstop);
    // The code stays -1 after a timeout or a fatal signal.
    if (status && status->exited) ran.code = status->code;
    ran.out = child.lines(Stream::out);
    ran.err = child.lines(Stream::err);
    return ran;
}

Ran ctl(ServerProcess& server, const Texts& words) {
    Texts args{"ctl"};
    args.insert(args.end(), words.begin(), words.end());
    return run_client(server.dir()->path(), args);
}

}  // namespace tessaly::e2e
