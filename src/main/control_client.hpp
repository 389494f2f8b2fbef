// The clients of a running server's control socket: `ctl` for one command,
// `console` for an attached console. Both find the socket as the server does
// (control_socket_path).
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace tessaly {

// The exit statuses of both: the command ran, it failed, no server answers.
inline constexpr int ctl_ran_status = 0;
inline constexpr int ctl_failed_status = 1;
inline constexpr int ctl_no_server_status = 2;

// Sends `words` joined by spaces as one console line and prints the reply's
// lines on `out`; why no server answers goes to `err`.
int run_ctl(std::span<const std::string_view> words, std::ostream& out, std::ostream& err);

// Sends each line of standard input as a command and shows the replies and
// every line the server's console prints, until standard input ends (which
// detaches; the server runs on) or the server goes.
int run_attached_console(std::ostream& out, std::ostream& err);

}  // namespace tessaly
