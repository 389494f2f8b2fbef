// A child program with its standard output and standard error collected line
// by line on reader threads. Every wait is bounded, so a broken child fails a
// test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaly::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The longest any wait for something a child is sure to do may take: met only
// by a real hang, never by a slow or loaded machine.
inline constexpr Millis backstop = 60s;

enum class Stream { out, err };

using LinePredicate = std::function<bool(const std::string&)>;

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is the program's path, or a name looked up on PATH
    std::filesystem::path cwd;
    // Set (a value) or removed (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    bool pipe_stdin = false;  // standard input from a pipe (write_stdin), else /dev/null
};

// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
    bool exited = false;
    int code = -1;   // valid when exited
    int signal = 0;  // valid when killed by a signal
};

class ChildProcess {
public:
    // Starts the child in a process group of its own, standard input from
    // /dev/null or a pipe. Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const ChildSpec& launch);
    // Kills the child's whole process group if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Index of the first line at or after `from` that matches, waiting up to
    // `timeout` for it; nothing on timeout or once the stream has ended.
    std::optional<std::size_t> wait_for_line(Stream s, const LinePredicate& match, Millis timeout,
                                             std::size_t from = 0);
    // The same for a line equal to `text`.
    std::optional<std::size_t> wait_for_line(Stream s, std::string_view text, Millis timeout,
                                             std::size_t from = 0);
    // Every whole line read so far, without its line feed.
    std::vector<std::string> lines(Stream s) const;

    // Writes to the child's standard input pipe; false when there is none,
    // it was closed, or the child has stopped reading it.
    bool write_stdin(std::string_view text);
    // Closes the pipe: the child reads the end of its input.
    void close_stdin();

    void send_signal(int sig);
    // Waits for the child to end and for both streams to be drained.
    std::optional<ExitStatus> wait_exit(Millis timeout);
    // True when the child has ended (without waiting).
    bool has_exited();
    // SIGKILL to the process group, then reap.
    void kill_all();

private:
    struct Collected {
        std::vector<std::string> lines;
        std::string partial;
        bool ended = false;
    };

    void read_loop(int fd, Stream s);
    Collected& collected(Stream s) { return s == Stream::out ? out_ : err_; }
    const Collected& collected(Stream s) const { return s == Stream::out ? out_ : err_; }
    bool reap(bool block);
    void join_readers();

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<ExitStatus> status_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    Collected out_, err_;
    std::atomic<bool> stopping_{false};
    std::thread out_reader_, err_reader_;
};

}  // namespace tessaly::e2e
