/*
 * Starts a program in its own process group and collects its two output streams as lines. The
 * constructor forks, learns over a separate pipe whether exec worked, then starts one reader
 * thread per stream. The readers append to out_ and err_ under mu_ and signal changed_, on which
 * the waiting methods sleep. The exit status comes from reap alone, which stores it in status_;
 * later signals and waits consult that. Destruction kills first, then lets the readers drain, then
 * joins them.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tessaly::e2e {

namespace {

// Inherited entries named in `changes` are dropped first, then those with a value are appended, so
// no changed name appears twice. With A=0, B=2, C=3 inherited and changes A to "1" and B to
// nullopt, the result is C=3, A=1.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto name = std::string(entry.substr(0, entry.find('=')));
        if (!changes.contains(name)) result.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) result.push_back(name + "=" + *value);
    return result;
}

// The pointers borrow from `items`, which must outlive the result and stay unmodified. The closing
// null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> result;
    for (auto& s : items) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const ChildSpec& launch) {
    if (launch.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed in a threaded parent.
    auto args = launch.argv;
    auto env = merged_environment(launch.env);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    std::string cwd = launch.cwd.string();

    // Close-on-exec keeps these ends out of other programs this process starts. The copies dup2
    // makes on 0, 1 and 2 lack the flag, so they survive the exec.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("pipe2 failed");
    }
    // Tells a failed start from a good one: a successful exec closes the write end and the parent
    // reads zero bytes, while a failure sends the errno value first.
    int exec_errno_pipe[2];
    if (pipe2(exec_errno_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int in_pipe[2] = {-1, -1};
    if (launch.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid_ == 0) {
        // The group's id equals the child's pid, which lets kill_all reach its descendants through
        // -pid_. The death signal set next follows the thread that forked, not the whole process,
        // so that thread has to outlive the child.
        setpgid(0, 0);
        // A test killed by its time limit runs no destructor: take the server with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (in_pipe[0] >= 0) {
            dup2(in_pipe[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            int e = errno;
            (void)!write(exec_errno_pipe[1], &e, sizeof e);
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed a second time.
            _exit(127);
        }
        // The error pipe must survive until execve, the others must not leak.
        int keep = exec_errno_pipe[1];
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep) close(fd);
        // execvp searches the PATH found in environ, so a PATH set in the launch spec also decides
        // which program is found.
        environ = envp.data();
        execvp(argv[0], argv.data());
        int e = errno;
        (void)!write(keep, &e, sizeof e);
        _exit(127);
    }
    setpgid(pid_, pid_);  // also from the parent, so a signal to the group never misses
    // The parent's copies of the write ends must go: while one stays open, the readers never see
    // end of file and the read below would block after a good exec.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(exec_errno_pipe[1]);
    if (in_pipe[0] >= 0) close(in_pipe[0]);
    // Stays -1 without a stdin pipe, which write_stdin and close_stdin take as "nothing open".
    stdin_fd_ = in_pipe[1];
    int child_errno = 0;
    ssize_t got = read(exec_errno_pipe[0], &child_errno, sizeof child_errno);
    close(exec_errno_pipe[0]);
    if (got == sizeof child_errno) {
        // No destructor runs for an object whose constructor throws, so the pipes and the zombie
        // are cleared here. The blocking reap is short, as the child goes straight to _exit.
        close(out_pipe[0]);
        close(err_pipe[0]);
        close_stdin();
        reap(true);
        throw std::runtime_error("cannot start " + launch.argv[0] + ": " +
                                 std::strerror(child_errno));
    }
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, Stream::out); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, Stream::err); });
}

ChildProcess::~ChildProcess() {
    kill_all();
    close_stdin();
    {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 2s, [this] { return out_.ended && err_.ended; });
    }
    // Readers look at this flag only when poll comes back without data, so output already in the
    // pipe is still collected and an idle reader leaves within about 100 ms.
    stopping_ = true;  // a process outside the group may still hold a pipe
    join_readers();
}

// Runs on a reader thread, which owns `fd` and closes it at the end. Setting `ended` is its last
// change to the shared state.
void ChildProcess::read_loop(int fd, Stream s) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            if (stopping_) {
                std::lock_guard lock(mu_);
                collected(s).ended = true;
                changed_.notify_all();
                break;
            }
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        auto& c = collected(s);
        if (n <= 0) {
            // A last line without a line feed still counts as a line once the stream ends.
            if (!c.partial.empty()) c.lines.push_back(std::move(c.partial));
            c.ended = true;
            changed_.notify_all();
            break;
        }
        // Reads may cut lines anywhere: "ab\ncd" yields the line "ab" and keeps "cd", and a
        // following "e\n" completes "cde".
        c.partial.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = c.partial.find('\n', start)) != std::string::npos) {
            c.lines.push_back(c.partial.substr(start, nl - start));
            start = nl + 1;
        }
        c.partial.erase(0, start);
        changed_.notify_all();
    }
    close(fd);
}

// `match` runs with mu_ held, so it must not call lines() or another method that locks. Lines are
// only ever appended, so a returned index stays valid, and index + 1 as `from` continues the
// search.
std::optional<std::size_t> ChildProcess::wait_for_line(Stream s, const LinePredicate& match,
                                                       Millis timeout, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    std::size_t next = from;
    for (;;) {
        const auto& c = collected(s);
        for (; next < c.lines.size(); ++next)
            if (match(c.lines[next])) return next;
        // Checked after the scan, so lines that arrived together with the end are still matched.
        if (c.ended) return std::nullopt;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Lines may have come in as the time ran out, so the rest is scanned once more before
            // giving up.
            const auto& again = collected(s);
            for (; next < again.lines.size(); ++next)
                if (match(again.lines[next])) return next;
            return std::nullopt;
        }
    }
}

std::optional<std::size_t> ChildProcess::wait_for_line(Stream s, std::string_view text,
                                                       Millis timeout, std::size_t from) {
    return wait_for_line(
        s, [text](const std::string& line) { return line == text; }, timeout, from);
}

std::vector<std::string> ChildProcess::lines(Stream s) const {
    std::lock_guard lock(mu_);
    return collected(s).lines;
}

bool ChildProcess::write_stdin(std::string_view text) {
    if (stdin_fd_ < 0) return false;
    // A child that no longer reads raises SIGPIPE: held back on this thread
    // and taken away, so the write fails with EPIPE instead of ending the test.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int failure = 0;
    while (!text.empty()) {
        ssize_t n = ::write(stdin_fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure == EPIPE) {
        // The pending SIGPIPE must be taken before the old mask returns, or it would be delivered
        // at that moment. The zero timeout keeps this from blocking when none is pending.
        timespec zero{};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return failure == 0;
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

void ChildProcess::send_signal(int sig) {
    // Once reaped, the pid may belong to another process, so nothing is sent. Only the child gets
    // the signal, not its group.
    if (!status_) ::kill(pid_, sig);
}

// waitpid hands out a status only once, so it is kept in status_ and later calls return at once.
// False means still running or a failed wait. An exit with 3 gives exited and code 3; a SIGKILL
// leaves code -1 and sets signal 9.
bool ChildProcess::reap(bool block) {
    if (status_) return true;
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    ExitStatus st;
    if (WIFEXITED(raw)) {
        st.exited = true;
        st.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
    }
    status_ = st;
    return true;
}

bool ChildProcess::has_exited() {
    return reap(false);
}

// Polls every 5 ms and tries at least once, even with a zero timeout. The drain shares the
// deadline plus 2 s: with a 60 s timeout and an exit after 1 s, a pipe held open delays the return
// until 62 s, and the status is returned all the same.
std::optional<ExitStatus> ChildProcess::wait_exit(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    // Output written just before the end is still in the pipes: drain it,
    // bounded, since a grandchild could hold a pipe open.
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline + 2s, [this] { return out_.ended && err_.ended; });
    return status_;
}

void ChildProcess::kill_all() {
    // With pid_ at -1, -pid_ would be 1 and the signal would go to process 1.
    if (pid_ <= 0) return;
    // Has to precede the blocking reap, which would otherwise wait for a child that is still
    // running.
    if (!status_) ::kill(-pid_, SIGKILL);
    reap(true);
    // Whatever the child left behind in its group goes too.
    ::kill(-pid_, SIGKILL);
}

void ChildProcess::join_readers() {
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

}  // namespace tessaly::e2e
