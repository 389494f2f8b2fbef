// The clients of a running server's control socket: `ctl` for one command,
// `console` for an attached console. Both look where the server makes it
// (control_socket_path), then at the service's socket, and talk only to a
// server they may trust.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tessaly {

// The exit statuses of both: the command ran, it failed, no server answers
// (or none that may be trusted).
inline constexpr int ctl_ran_status = 0;
inline constexpr int ctl_failed_status = 1;
inline constexpr int ctl_no_server_status = 2;

// The service's socket (its unit's RuntimeDirectory and TESSALY_CONTROL),
// tried when TESSALY_CONTROL is not set and no socket is beside the
// configuration file; TESSALY_SERVICE_SOCKET names another.
inline constexpr std::string_view service_control_socket = "/run/tessaly-server/tessaly.sock";

// The folder a control socket lies in, as lstat sees it, and that folder's parent.
struct SocketFolder {
    uid_t owner = 0;
    bool private_to_owner = false;  // a real folder that neither group nor others may write
    uid_t parent_owner = 0;
    bool parent_private = false;  // neither group nor others may write it
};

// Whether a client run by `caller` may talk to the program of user `peer`
// that answers on the socket: its own user's or root's; or the user who owns
// a folder that only it may write, whose parent is root's or the caller's (as
// the service's runtime folder is): nobody else can have put a socket there.
bool control_peer_trusted(uid_t peer, uid_t caller, const std::optional<SocketFolder>& folder);

// A line from the server as the terminal may show it: control characters
// (C0 but the tab, DEL, C1) and bytes that are not UTF-8 written as visible
// escapes (\x1b, \u009b), so no escape sequence reaches the terminal.
std::string shown_from_server(std::string_view text);

// Sends `words` joined by spaces as one console line and prints the reply's
// lines on `out`; why no server answers goes to `err`. A stop shows the
// server's lines up to its end.
int run_ctl(std::span<const std::string_view> words, std::ostream& out, std::ostream& err);

// Sends each line of standard input as a command and shows the replies and
// every line the server's console prints, until standard input ends (which
// detaches; the server runs on) or the server goes.
int run_attached_console(std::ostream& out, std::ostream& err);

}  // namespace tessaly
