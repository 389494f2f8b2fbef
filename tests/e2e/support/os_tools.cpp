/*
 * Reads process facts from /proc, runs external commands and moves the caller between Linux
 * namespaces. The /proc readers parse text afresh on each call and report a vanished process as an
 * empty result, so they can be polled through wait_until. The network part drives `ip` and `nft`
 * through run_command, with must turning a nonzero result into an exception where setup cannot go
 * on. Namespace names carry the process id, which lets remove_stale tell a dead run's namespaces
 * from those of a live one.
 */
#include "support/os_tools.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace tessaly::e2e {

namespace fs = std::filesystem;

std::optional<std::uint64_t> resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The offset 6 is the length of "VmRSS:"; strtoull skips the blanks after it and stops at
        // the unit. If the file could not be opened, the loop body never runs and the result is
        // empty.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return std::nullopt;
}

std::optional<double> cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields follow the last ')'.
    auto close = all.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space behind it, so the first word read is field 3 of the
    // line. That is why the loop counts from 3 and picks up user time at 14 and system time at 15.
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The stream has failed if the line ended before field 15, so a cut-off line gives nothing
    // rather than a partial sum.
    if (!fields) return std::nullopt;
    // The fields count clock ticks: at 100 ticks per second, 200 user and 50 system ticks give 2.5
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::uint16_t> listening_ports(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Listening sockets by inode: the tables of the process's network
    // namespace, local "ADDR:PORT" in hex and state 0A for LISTEN.
    std::map<std::string, std::uint16_t> sockets;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            // The key is spelled like the link target of a socket in /proc/PID/fd, so the loop
            // below can look targets up directly. A local address of 0100007F:1F90 gives port
            // 8080.
            sockets.emplace("socket:[" + inode + "]", static_cast<std::uint16_t>(std::strtoul(
                                                          local.c_str() + colon + 1, nullptr, 16)));
        }
    }
    std::vector<std::uint16_t> ports;
    if (sockets.empty()) return ports;
    // The process may end meanwhile: every step reports rather than throws.
    std::error_code ec;
    for (fs::directory_iterator fd(proc + "/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code unreadable;
        const auto target = fs::read_symlink(fd->path(), unreadable).string();
        // A descriptor closed since the directory was listed has no link left to read; it is
        // passed over and the walk goes on.
        if (unreadable) continue;
        const auto found = sockets.find(target);
        // A port may turn up twice, through a duplicated descriptor or through separate IPv4 and
        // IPv6 sockets, but is reported once.
        if (found != sockets.end() &&
            std::find(ports.begin(), ports.end(), found->second) == ports.end())
            ports.push_back(found->second);
    }
    return ports;
}

bool listens_on(pid_t pid, std::uint16_t port) {
    const auto ports = listening_ports(pid);
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::optional<std::uint16_t> wait_listening_port(pid_t pid, Millis timeout) {
    std::optional<std::uint16_t> found;
    wait_until(
        [&] {
            const auto ports = listening_ports(pid);
            // Only exactly one port counts. With none yet, or with several, polling goes on until
            // the timeout.
            if (ports.size() == 1) found = ports.front();
            return found.has_value();
        },
        timeout);
    return found;
}

int run_command(const std::vector<std::string>& argv, Millis timeout) {
    try {
        ChildProcess child(ChildSpec{.argv = argv, .cwd = {}, .env = {}});
        auto status = child.wait_exit(timeout);
        // A timeout and an end other than a normal exit both become -1, so callers need only
        // compare with 0.
        if (!status || !status->exited) return -1;
        return status->code;
    } catch (const std::runtime_error&) {
        return -1;
    }
}

std::optional<std::string> no_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "this machine has no IPv6 (" + std::string(std::strerror(errno)) + ")";
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // The port stays 0, so the kernel picks a free one and the bind tests the address alone, not
    // whether some port is taken.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!bound)
        return "this machine has no IPv6 loopback (" + std::string(std::strerror(error)) + ")";
    return std::nullopt;
}

bool command_available(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    dirs += ":/usr/sbin:/sbin";  // root's tools, also when PATH lacks them
    std::istringstream parts(dirs);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

bool wait_until(const std::function<bool()>& done, Millis timeout, Millis step) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once even with a zero
        // timeout, and once more after the last sleep. The call can therefore outlast the timeout
        // by about one step plus the time `done` takes.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

namespace {

void must(const std::vector<std::string>& argv) {
    if (run_command(argv) != 0) {
        std::string text;
        for (const auto& a : argv) text += a + " ";
        throw std::runtime_error("command failed: " + text);
    }
}

// The namespace's name for this process and side.
std::string ns_name(pid_t pid, char side) {
    return std::string(NetnsPair::prefix) + "-" + std::to_string(pid) + "-" + side;
}

// Owns one open descriptor of a namespace file. Copying is deleted because two owners would close
// the same descriptor twice.
class NetnsFd {
public:
    explicit NetnsFd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    }
    ~NetnsFd() { ::close(fd_); }
    NetnsFd(const NetnsFd&) = delete;
    NetnsFd& operator=(const NetnsFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> NetnsPair::unavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    if (!command_available("ip")) return "`ip` (iproute2) is not installed";
    if (!command_available("nft")) return "`nft` (nftables) is not installed";
    const std::string probe = ns_name(::getpid(), 'p');
    // Being root is not enough in some containers, so a namespace is really created and removed.
    // The side letter p keeps its name apart from the s and c of a real pair.
    if (run_command({"ip", "netns", "add", probe}) != 0)
        return "`ip netns add` is not permitted here";
    run_command({"ip", "netns", "del", probe});
    return std::nullopt;
}

void NetnsPair::remove_stale() {
    std::error_code ec;
    // With the error code, a missing directory gives an empty range instead of an exception.
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        const std::string head = std::string(prefix) + "-";
        if (name.rfind(head, 0) != 0) continue;
        // strtol stops at the dash before the side letter: tslyrel-4242-s gives 4242. Signal 0
        // below sends nothing and only asks whether the process exists; an error other than ESRCH,
        // such as EPERM, still means that it does.
        const pid_t owner =
            static_cast<pid_t>(std::strtol(name.c_str() + head.size(), nullptr, 10));
        // Only namespaces whose test process is gone: a run beside this one keeps its own.
        if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;
        run_command({"ip", "netns", "del", name});
    }
}

NetnsPair::NetnsPair()
    : server_ns_(ns_name(::getpid(), 's')), client_ns_(ns_name(::getpid(), 'c')) {
    const std::string net = "10.200." + std::to_string(::getpid() % 250) + ".";
    server_address_ = net + "1";
    try {
        must({"ip", "netns", "add", server_ns_});
        must({"ip", "netns", "add", client_ns_});
        // Created inside the namespaces, so nothing is left in the host's when they go.
        must({"ip", "link", "add", "vs", "netns", server_ns_, "type", "veth", "peer", "name", "vc",
              "netns", client_ns_});
        must({"ip", "-n", server_ns_, "addr", "add", net + "1/30", "dev", "vs"});
        must({"ip", "-n", client_ns_, "addr", "add", net + "2/30", "dev", "vc"});
        for (const auto* ns : {&server_ns_, &client_ns_}) {
            // A new network namespace starts with its loopback interface down.
            must({"ip", "-n", *ns, "link", "set", "lo", "up"});
            must({"ip", "-n", *ns, "link", "set", *ns == server_ns_ ? "vs" : "vc", "up"});
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so both names are deleted here.
        // Deleting one that was never created merely fails, and that result is ignored.
        run_command({"ip", "netns", "del", server_ns_});
        run_command({"ip", "netns", "del", client_ns_});
        throw;
    }
}

NetnsPair::~NetnsPair() {
    run_command({"ip", "netns", "del", client_ns_});
    run_command({"ip", "netns", "del", server_ns_});
}

// The two chains hold no rules, so their drop policy decides for each packet, loopback traffic
// inside the client namespace included. Keeping them in a table of their own lets heal_client undo
// the cut with a single delete.
void NetnsPair::cut_client() {
    must({"ip", "netns", "exec", client_ns_, "nft", "add", "table", "inet", "cut"});
    must({"ip", "netns", "exec", client_ns_, "nft",
          "add chain inet cut in { type filter hook input priority 0; policy drop; }"});
    must({"ip", "netns", "exec", client_ns_, "nft",
          "add chain inet cut out { type filter hook output priority 0; policy drop; }"});
}

void NetnsPair::heal_client() {
    // Throws when the table is absent, so a heal needs a cut before it.
    must({"ip", "netns", "exec", client_ns_, "nft", "delete", "table", "inet", "cut"});
}

void in_netns(const std::string& ns, const std::function<void()>& f) {
    // Opened before the switch, as the way back. The thread-self path matters because setns moves
    // only the calling thread, whose namespace may differ from that of the main thread.
    NetnsFd home("/proc/thread-self/ns/net");
    NetnsFd target("/run/netns/" + ns);
    if (::setns(target.get(), CLONE_NEWNET) != 0)
        throw std::runtime_error("setns " + ns + ": " + std::strerror(errno));
    // The destructor switches back also when f throws. It is declared after `home`, so it runs
    // while that descriptor is still open.
    struct Back {
        int fd;
        ~Back() { ::setns(fd, CLONE_NEWNET); }
    } back{home.get()};
    f();
}

bool private_mounts(std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root to mount";
        return false;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return false;
    }
    // Must follow unshare, so that the change touches only this thread's copy of the mount tree.
    // Without it, mounts copied from a shared parent would still pass new mounts back to the host.
    // If this step fails, the thread stays in its new namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making / private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tessaly::e2e
