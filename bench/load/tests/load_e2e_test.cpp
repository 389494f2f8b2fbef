// tessaly-bench against the real server on loopback: a run is admitted and
// sees snapshots, whitelist denies are counted by their text, and a missing
// or silent server or bad arguments end the tool by itself with its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/json_tree.hpp"
#include "support/os_tools.hpp"
#include "support/server_process.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tessaly::load {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// expectation.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A socket that listens but never accepts: connections complete in the
// kernel's backlog and then hear nothing, a server that hangs.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the kernel choose a free one; getsockname below reads back
        // which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The backlog must hold every connection a test opens, as nothing ever takes one out of
        // it. The test here runs three players.
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A child with extra environment variables and its output in files.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const fs::path& out, const fs::path& err) {
        std::vector<std::string> env(extra_env);
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, cargv[0], &files, nullptr, cargv.data(), cenv.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit status, waiting at most `limit`; nothing if it still runs (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && !status_) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // A child ended by a signal is reported as a shell would: signal 9 gives 137,
                // which cannot be mistaken for the small exit statuses tested here.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            } else if (std::chrono::steady_clock::now() > end) {
                // The child is left running here; it is the destructor that kills it. This lets
                // running() use the same method with no time limit to speak of.
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        // The status is kept, so later calls return it without waiting for a child that is already
        // collected.
        return status_;
    }
    bool running() { return pid_ > 0 && !wait_exit(0ms); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Gives null both when the node is no object and when the key is missing. The result points into
// the tree, which must outlive it.
const JsonNode* member(const JsonNode& n, std::string_view key) {
    const auto* m = n.as_object();
    if (!m) return nullptr;
    for (const auto& [k, v] : *m) {
        if (k == key) return &v;
    }
    return nullptr;
}

// The number at a path of keys; -1 when it is not there.
double number_at(const JsonNode& root, std::initializer_list<std::string_view> path) {
    const JsonNode* n = &root;
    for (auto k : path) {
        n = member(*n, k);
        if (!n) return -1;
    }
    const auto* num = n->as_number();
    // A value that is not a number gives -1 as well, so a check for 0 fails on a missing field
    // instead of passing by accident.
    return num ? num->d : -1;
}

class LoadToolAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tessaly-load-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Whitelist mode: lt0 to lt4 with one password, so that more players are denied.
        std::ofstream(dir_ / "server-config.json")
            << R"({"world": "", "open": false, "whitelist": {"lt0": "pw", "lt1": "pw", "lt2": "pw",)"
            << R"( "lt3": "pw", "lt4": "pw"}})";
        server_.emplace(std::vector<std::string>{LOAD_TEST_SERVER},
                        std::vector<std::string>{
                            "CONFIG_PATH=" + (dir_ / "server-config.json").string(), "PORT=0"},
                        dir_ / "server.out", dir_ / "server.err");
        ASSERT_GT(server_->pid(), 0);
        // The port the system gave this very server, read from its sockets.
        e2e::wait_until(
            [this] {
                const auto ports = e2e::listening_ports(server_->pid());
                if (ports.size() == 1) port_ = ports.front();
                return port_ != 0 || !server_->running();
            },
            e2e::backstop);
        ASSERT_NE(port_, 0) << read_file(dir_ / "server.out") << read_file(dir_ / "server.err");
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }

    struct Run {
        std::optional<int> status;
        std::string out, err;
    };

    Run bench(std::vector<std::string> args) {
        // The program's path goes first, as Child both starts it and passes it on as the first
        // argument.
        args.insert(args.begin(), LOAD_TEST_BENCH);
        Child tool(args, {}, dir_ / "bench.out", dir_ / "bench.err");
        Run r;
        // A tool that hangs past the limit leaves the status empty, which equals no expected exit
        // status, so the test fails. What it wrote so far is still read, and the child is killed
        // on return.
        r.status = tool.wait_exit(60s);
        r.out = read_file(dir_ / "bench.out");
        r.err = read_file(dir_ / "bench.err");
        return r;
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

    fs::path dir_;
    std::uint16_t port_ = 0;
    // Optional because the server can start only when SetUp has written the configuration and
    // picked the port.
    std::optional<Child> server_;
};

TEST_F(LoadToolAgainstServer, FivePlayersAreAdmittedAndSeeSnapshots) {
    const auto r = bench({"--url", url(), "--players", "5", "--ramp", "20", "--duration", "3",
                          "--threads", "2", "--password", "pw", "--ping-hz", "2", "--set-hz", "1",
                          "--server-pid", std::to_string(server_->pid()), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto parsed = parse_json(r.out);
    ASSERT_TRUE(std::holds_alternative<JsonNode>(parsed)) << r.out;
    const auto& report = std::get<JsonNode>(parsed);
    EXPECT_EQ(number_at(report, {"admitted"}), 5) << r.out;
    EXPECT_EQ(number_at(report, {"denied"}), 0) << r.out;
    EXPECT_EQ(number_at(report, {"failed"}), 0) << r.out;
    EXPECT_GT(number_at(report, {"received", "by_kind", "snap"}), 0) << r.out;
    EXPECT_GT(number_at(report, {"received", "wire_bytes"}),
              number_at(report, {"received", "bytes"}))
        << "plain frames: the wire carries their heads too\n"
        << r.out;
    EXPECT_EQ(number_at(report, {"latency_ms", "welcome", "count"}), 5) << r.out;
    EXPECT_GT(number_at(report, {"latency_ms", "snap_interval", "count"}), 0) << r.out;
    EXPECT_GT(number_at(report, {"latency_ms", "ping_rtt", "count"}), 0) << r.out;
    EXPECT_GT(number_at(report, {"latency_ms", "set_relay", "count"}), 0) << r.out;
    EXPECT_GT(number_at(report, {"server", "rss_end_kb"}), 0) << r.out;
    EXPECT_TRUE(server_->running()) << "the server outlives the run";
}

TEST_F(LoadToolAgainstServer, DeniesAreCountedByTheirText) {
    const auto r = bench({"--url", url(), "--players", "7", "--ramp", "100", "--duration", "1",
                          "--password", "pw", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto parsed = parse_json(r.out);
    ASSERT_TRUE(std::holds_alternative<JsonNode>(parsed)) << r.out;
    const auto& report = std::get<JsonNode>(parsed);
    EXPECT_EQ(number_at(report, {"admitted"}), 5) << r.out;
    EXPECT_EQ(number_at(report, {"denied"}), 2) << r.out;
    EXPECT_EQ(number_at(report, {"deny_texts", "You are not on this server's whitelist."}), 2)
        << r.out;

    const auto wrong =
        bench({"--url", url(), "--players", "1", "--duration", "0.5", "--password", "PW"});
    EXPECT_EQ(wrong.status, 1) << "nobody admitted" << wrong.out << wrong.err;
    EXPECT_NE(wrong.out.find("Wrong password (set in the server's server-config.json)."),
              std::string::npos)
        << wrong.out;
}

TEST_F(LoadToolAgainstServer, NoServerASilentOneAndBadArgumentsEndTheTool) {
    const auto refused = bench(
        {"--url", "ws://127.0.0.1:" + std::to_string(e2e::free_port()) + "/", "--players", "3"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot connect to ws://127.0.0.1:"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(": connection refused"), std::string::npos) << refused.err;

    SilentListener silent;
    const auto hung = bench({"--url", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/",
                             "--players", "3", "--duration", "1", "--json"});
    ASSERT_EQ(hung.status, 1) << "the run ends by itself, nobody admitted" << hung.err;
    auto parsed = parse_json(hung.out);
    ASSERT_TRUE(std::holds_alternative<JsonNode>(parsed)) << hung.out;
    EXPECT_EQ(number_at(std::get<JsonNode>(parsed), {"no_answer"}), 3) << hung.out;

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--players", "0"}, {"--url", url(), "--frobnicate"}, {"--duration"}}) {
        const auto bad = bench(args);
        EXPECT_EQ(bad.status, 2) << args.front();
        EXPECT_NE(bad.err.find("usage: tessaly-bench"), std::string::npos) << bad.err;
        EXPECT_TRUE(bad.out.empty());
    }
}

}  // namespace
}  // namespace tessaly::load
