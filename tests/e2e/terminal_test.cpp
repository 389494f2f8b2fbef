// The real binary as an operator's shell runs it: in the background of an
// interactive terminal, and with its output piped into a reader that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace tessaly::e2e {
namespace {

const std::string ram_only = R"({"seed":42,"world":""})";

bool answers_http(std::uint16_t port) {
    auto reply = http_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    return reply && reply->status == 200;
}

// An interactive shell with job control on a pseudo-terminal of its own, as
// in a terminal window; everything the terminal shows is collected.
class ShellInTerminal {
public:
    ShellInTerminal() {
        // Built before fork: only async-signal-safe calls after it.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("PS1=") && !entry.starts_with("TERM=") &&
                !entry.starts_with("HISTFILE="))
                env.emplace_back(entry);
        }
        env.insert(env.end(), {"PS1=$ ", "TERM=dumb", "HISTFILE=/dev/null"});
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char bash[] = "/bin/bash", norc[] = "--norc", noprofile[] = "--noprofile",
             interactive[] = "-i";
        char* argv[] = {bash, norc, noprofile, interactive, nullptr};

        shell_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (shell_ < 0) throw std::runtime_error("forkpty failed");
        if (shell_ == 0) {
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!stopping_) {
                // Woken now and then to see whether the test is done: the
                // terminal is closed only once nobody reads it any more.
                pollfd ready{master_, POLLIN, 0};
                if (::poll(&ready, 1, 100) == 0) continue;
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(mu_);
                if (n <= 0) break;  // EIO once the terminal's last user has gone
                screen_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        });
    }

    ~ShellInTerminal() {
        if (job_ > 0) ::kill(job_, SIGKILL);
        ::kill(shell_, SIGKILL);
        ::waitpid(shell_, nullptr, 0);
        stopping_ = true;
        reader_.join();
        ::close(master_);
    }

    void type(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(master_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the terminal took no input");
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The first match of `pattern` in what the terminal showed from `from` on:
    // its first group, or all of it when it has none.
    std::optional<std::string> wait_for(const std::regex& pattern, std::size_t from = 0,
                                        Millis timeout = backstop) {
        std::unique_lock lock(mu_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            const std::string shown = screen_.substr(std::min(from, screen_.size()));
            std::smatch m;
            if (!std::regex_search(shown, m, pattern)) return false;
            found = m.size() > 1 ? m[1].str() : m[0].str();
            return true;
        });
        return found;
    }

    std::size_t shown_so_far() const {
        std::lock_guard lock(mu_);
        return screen_.size();
    }
    std::string screen() const {
        std::lock_guard lock(mu_);
        return screen_;
    }
    void remember_job(pid_t pid) { job_ = pid; }

private:
    int master_ = -1;
    std::atomic<bool> stopping_{false};
    pid_t shell_ = -1;
    pid_t job_ = -1;  // the server, killed with the shell should the test fail
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string screen_;
};

// The state letter of /proc/PID/stat: T when stopped by a signal.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(Terminal, StartedInTheBackgroundOfAShellItServesAndItsConsoleWaitsForFg) {
    TempDir dir;
    dir.write("server-config.json", ram_only);
    ShellInTerminal terminal;
    ASSERT_TRUE(terminal.wait_for(std::regex("\\$ "))) << terminal.screen();
    terminal.type("cd '" + dir.path().string() + "'\n");
    terminal.type(std::string("CONFIG_PATH=server-config.json PORT=0 ") + TESSALY_SERVER_BINARY +
                  " &\n");
    terminal.type("echo \"job=$!\"\n");
    auto job = terminal.wait_for(std::regex("job=([0-9]+)"));
    ASSERT_TRUE(job) << terminal.screen();
    const pid_t pid = std::stoi(*job);
    terminal.remember_job(pid);

    // The console's first read comes at once: it must not stop the process.
    const auto listening = wait_listening_port(pid, backstop);
    ASSERT_TRUE(listening) << terminal.screen();
    const std::uint16_t port = *listening;
    ASSERT_TRUE(terminal.wait_for(std::regex("Console paused"))) << terminal.screen();
    EXPECT_TRUE(answers_http(port)) << "state " << process_state(pid) << "\n" << terminal.screen();
    EXPECT_NE(process_state(pid), 'T');
    {
        WsClient ann(port);
        EXPECT_EQ(type_of(ann.join("Ann")), "welcome");
    }

    // In the foreground the console reads what is typed.
    const auto before_fg = terminal.shown_so_far();
    terminal.type("fg\n");
    ASSERT_TRUE(terminal.wait_for(std::regex("tessaly-server"), before_fg)) << terminal.screen();
    terminal.type("list\n");
    EXPECT_TRUE(terminal.wait_for(std::regex("0 players in the game"), before_fg))
        << terminal.screen();
    terminal.type("stop\n");
    EXPECT_TRUE(terminal.wait_for(std::regex("Server stopped"), before_fg)) << terminal.screen();
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, backstop)) << "the shell reaps it";
}

// `tessaly-server | head` and a restarted log reader: standard output then
// leads into a pipe that nobody reads any more.
TEST(Terminal, AServerWhoseOutputReaderHasGoneServesOnAndStopsAsUsual) {
    TempDir dir;
    dir.write("server-config.json", ram_only);
    const auto fifo = dir.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess server({.argv = {"/bin/sh", "-c", "exec \"$0\" > out.fifo", TESSALY_SERVER_BINARY},
                         .cwd = dir.path(),
                         .env = {{"CONFIG_PATH", "server-config.json"}, {"PORT", "0"}},
                         .pipe_stdin = true});
    // The first line read, the reader goes: every later line meets EPIPE.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    pollfd first{reader, POLLIN, 0};
    EXPECT_EQ(::poll(&first, 1, static_cast<int>(backstop.count())), 1)
        << "the server wrote nothing";
    ::close(reader);

    const auto listening = wait_listening_port(server.pid(), backstop);
    ASSERT_TRUE(listening);
    const std::uint16_t port = *listening;
    {
        WsClient ann(port);
        EXPECT_EQ(type_of(ann.join("Ann")), "welcome");  // the join line
    }
    ASSERT_TRUE(server.write_stdin("list\n"));  // and a console reply
    EXPECT_TRUE(wait_until([&] { return answers_http(port); }, backstop));
    EXPECT_FALSE(server.has_exited());

    server.send_signal(SIGTERM);
    auto status = server.wait_exit(backstop);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited) << "killed by signal " << status->signal;
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace tessaly::e2e
