// What the fault tests need of the operating system: a process's memory and
// CPU time from /proc, commands run to completion with a deadline, network
// namespaces joined by a veth pair, and private mounts that vanish with the
// test process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tessaly::e2e {

// VmRSS of the process in KiB; nothing once it has gone.
std::optional<std::uint64_t> resident_kib(pid_t pid);
// User plus system CPU time of the process (all its threads), in seconds.
std::optional<double> cpu_seconds(pid_t pid);
// True when the process itself holds a TCP socket listening on the port. A
// connection that succeeds proves less: a port picked as free can be taken by
// another test's server before ours binds it, and ours then exits.
bool listens_on(pid_t pid, std::uint16_t port);
// Every TCP port the process itself listens on, each once.
std::vector<std::uint16_t> listening_ports(pid_t pid);
// The one TCP port the process listens on, waited for (a server started on
// port 0 whose output the test does not read); nothing after `timeout`.
std::optional<std::uint16_t> wait_listening_port(pid_t pid, Millis timeout);

// Runs argv (looked up on PATH) to its end, output discarded; its exit code,
// or -1 when it could not start or ran out of time (it is then killed).
int run_command(const std::vector<std::string>& argv, Millis timeout = 10s);
// True when `argv[0]` can be started at all.
bool command_available(const std::string& name);

// Why this machine has no IPv6 loopback to test on (IPv6 switched off, no
// ::1), or nothing.
std::optional<std::string> no_ipv6_loopback();

// Polls `done` every `step` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, Millis timeout, Millis step = 20ms);

// Two network namespaces joined by a veth pair on a /30 of 10.200.0.0/16:
// the server side gets .1, the client side .2. Names carry a fixed prefix and
// this process's id; the destructor removes both namespaces (and with them
// the pair), and remove_stale() clears what a killed run left behind.
class NetnsPair {
public:
    static constexpr const char* prefix = "tslyrel";

    // Why namespaces cannot be used here (not root, no `ip netns`), or nothing.
    static std::optional<std::string> unavailable();
    static void remove_stale();

    NetnsPair();  // throws std::runtime_error with the failing command
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    const std::string& server_ns() const { return server_ns_; }
    const std::string& client_ns() const { return client_ns_; }
    const std::string& server_address() const { return server_address_; }

    // Drops every packet in and out of the client namespace; heal() undoes it.
    void cut_client();
    void heal_client();

private:
    std::string server_ns_, client_ns_, server_address_;
};

// Runs f with the calling thread inside the named namespace: sockets it
// creates stay there after the thread has switched back.
void in_netns(const std::string& ns, const std::function<void()>& f);

// Gives this thread (the test's) a mount namespace of its own with private
// propagation, so mounts made by the test and seen by the servers it starts
// disappear with the process. False with the reason when not permitted.
bool private_mounts(std::string& why);

}  // namespace tessaly::e2e
