/*
 * Decides from the arguments whether the process answers and ends or goes on to be a server.
 * answer_arguments() gives an exit status for the first case and nothing for the second. It
 * settles ctl first, then turns away unknown words and surplus arguments, so that the branches
 * after that deal with exactly one known word. Mistakes go through usage_error() to `err`; the
 * help text and the version go to `out`.
 */
#include "main/command_line.hpp"

#include "config/config.hpp"
#include "main/control_client.hpp"
#include "protocol/console.hpp"
#include "server/console_commands.hpp"
#include "server/fatal.hpp"
#include "server/shutdown.hpp"

#ifndef TESSALY_VERSION
#error "TESSALY_VERSION must be the project's version"
#endif

namespace tessaly {

// Built at run time because the socket path, the console commands and the exit statuses come from
// the constants and the list that the program itself uses. A change to one of those shows up here
// by itself, while the prose around them has to be edited by hand.
std::string usage_text() {
    std::string text =
        "Usage: tessaly-server [--help | --version]\n"
        "       tessaly-server ctl COMMAND [ARGS...]\n"
        "       tessaly-server console\n"
        "\n"
        "The Tessaly game server. Without arguments it serves players until it is stopped.\n"
        "  --help      this text\n"
        "  --version   the server's version\n"
        "  ctl         run one console command in the running server and print its reply;\n"
        "              exit status 0 it ran, 1 it failed, 2 no server answers\n"
        "  console     attach to the running server's console: type its commands and see\n"
        "              its lines as they come; Ctrl-D detaches, the server runs on\n"
        "  Both reach the server through its control socket, tessaly.sock beside the\n"
        "  configuration file, open to the server's own user and root; when there is\n"
        "  none, they try the service's, ";
    text.append(service_control_socket);
    text +=
        ".\n"
        "  They talk only to a server run by their own user or root (or by the owner\n"
        "  of a folder nobody else may write, such as the service's).\n"
        "\n"
        "Configuration file:\n"
        "  server-config.json in the working directory, or the file CONFIG_PATH names.\n"
        "  When missing it is written with the defaults (open to anyone, port 8080);\n"
        "  set the whitelist and passwords, seed, port, UPnP and world file there.\n"
        "  A file that cannot be read or is not valid JSON stops the start.\n"
        "  The bans (console: ban, ban-ip) are kept in bans.json beside it; one that\n"
        "  cannot be read or is not valid stops the start too.\n"
        "\n"
        "Environment:\n"
        "  CONFIG_PATH   path of the configuration file\n"
        "  PORT          port to listen on; wins over the file's \"port\"\n"
        "  TESSALY_CONTROL   path of the control socket, for the server and for\n"
        "                    ctl and console\n"
        "  TESSALY_SERVICE_SOCKET   where ctl and console look last, for a service\n"
        "                    (default ";
    text.append(service_control_socket);
    text +=
        ")\n"
        "\n"
        "Console (commands typed on standard input, or sent by ctl and console):\n";
    // Indented by two spaces to line up with the text around them.
    for (std::string_view line : console_help_lines()) text.append("  ").append(line).append("\n");
    // The whole chain of + is evaluated before it is appended; each std::to_string() makes its
    // neighbouring literals join as strings.
    text +=
        "  In the background of a terminal (tessaly-server &) the console waits for fg;\n"
        "  when its input ends (Ctrl-D, a closed pipe) the server runs on without it.\n"
        "\n"
        "Signals:\n"
        "  Ctrl-C (SIGINT), SIGTERM, SIGHUP, Ctrl-\\ (SIGQUIT)\n"
        "            save the world and stop the server\n"
        "  SIGUSR1   save the world now, as the save command does\n"
        "  SIGUSR2   ignored (logged)\n"
        "\n"
        "Exit status:\n"
        "  0     stopped by a signal or the stop command, the world saved\n"
        "  " +
        std::to_string(world_not_saved_status) +
        "     the final save failed (an emergency copy was tried), or another server\n"
        "        holds the world file\n"
        "  " +
        std::to_string(usage_status) +
        "    arguments not understood\n"
        "  " +
        std::to_string(config_failure_status) +
        "    the configuration file or bans.json cannot be used\n"
        "  " +
        std::to_string(fatal_status) +
        "   a fatal failure (the runtime, binding the port, the server loop)\n";
    return text;
}

namespace {

// Returns the status so that a caller can report and leave in one statement.
int usage_error(std::ostream& err, const std::string& what) {
    err << "tessaly-server: " << what << " (see tessaly-server --help)\n" << std::flush;
    return usage_status;
}

// The argument is echoed to a terminal or a log, so it passes through console_safe() before it is
// put between quotes.
std::string quoted(std::string_view arg) {
    std::string text = "'";
    text.append(console_safe(arg)).append("'");
    return text;
}

}  // namespace

// `args` starts at the first real argument, without the program's name: args[0] is already the
// word to act on.
std::optional<int> answer_arguments(std::span<const std::string_view> args, std::ostream& out,
                                    std::ostream& err) {
    if (args.empty()) return std::nullopt;
    const std::string_view first = args[0];
    // Handled ahead of the checks below because ctl takes any number of words, which belong to the
    // console command: "ctl --help" sends "--help" to the server and does not print the usage
    // text.
    if (first == "ctl") {
        // Without this check an empty command line would be sent to the server.
        if (args.size() == 1)
            return usage_error(err, "ctl needs a console command, as in tessaly-server ctl list");
        return run_ctl(args.subspan(1), out, err);
    }
    if (first != "--help" && first != "--version" && first != "console") {
        std::string what = "unknown argument ";
        return usage_error(err, what.append(quoted(first)));
    }
    // "--version now" ends here, naming 'now' as unexpected after --version. `first` needs no
    // quoting, being one of the three known words by this point.
    if (args.size() > 1) {
        std::string what = "unexpected argument ";
        return usage_error(err, what.append(quoted(args[1])).append(" after ").append(first));
    }
    if (first == "--help") {
        out << usage_text() << std::flush;
        return 0;
    }
    if (first == "--version") {
        // TESSALY_VERSION has to be a string literal, as it is joined to its neighbours at compile
        // time.
        out << "tessaly-server " TESSALY_VERSION "\n" << std::flush;
        return 0;
    }
    // Only "console" is left here; a new word let through the check above needs its own branch
    // before this line.
    return run_attached_console(out, err);
}

}  // namespace tessaly
