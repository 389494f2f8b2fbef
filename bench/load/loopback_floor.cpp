// What the kernel alone charges a server for the load tool's traffic on
// loopback: no WebSocket, no JSON, no runtime. Worker threads (one per CPU
// of --server-cpus, pinned) each own a share of the connections: every
// 100 ms they send each connection one snapshot-sized buffer, and in between
// they read the small messages the client threads send, waking for them in
// epoll as a server does. It prints the workers' CPU time per second, the
// floor under the server's own figure for the same players.
//
//   loopback-floor --players 300 --snap-bytes 23000 --msg-hz 11 --seconds 20
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each entry in a CPU list starts one pinned thread, so the list lengths set the thread counts.
// The two default lists share no CPU, which keeps the clients' work from competing with the
// measured workers.
struct Options {
    int players = 300;
    std::size_t snap_bytes = 23000;  // one 300-player snap is about 23 kB
    double msg_hz = 11;              // "pos" at 10 Hz and "ping" at 1 Hz
    std::size_t msg_bytes = 80;
    double seconds = 20;
    std::vector<int> server_cpus{0, 1};
    std::vector<int> client_cpus{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
};

// "0-1,4" as {0, 1, 4}; empty when the text is not such a list.
std::vector<int> cpu_list(const char* text) {
    std::vector<int> cpus;
    // Parses one CPU number and moves p past it only on success. The upper bound matters to pin(),
    // because CPU_SET needs an index below CPU_SETSIZE.
    const auto number = [](const char*& p, int& out) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 0 || n >= CPU_SETSIZE) return false;
        out = static_cast<int>(n);
        p = end;
        return true;
    };
    // For "0-1,4" the first pass reads 0 and 1, appends both and steps over the comma; the second
    // reads 4 with first and last equal. A falling range such as "3-1" rejects the whole text.
    for (const char* p = text; *p;) {
        int first = 0, last = 0;
        if (!number(p, first)) return {};
        last = first;
        if (*p == '-' && !number(++p, last)) return {};
        if (last < first || (*p != ',' && *p != '\0')) return {};
        for (int c = first; c <= last; ++c) cpus.push_back(c);
        if (*p == ',') ++p;
    }
    return cpus;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: loopback-floor [--players N] [--snap-bytes B] [--msg-hz HZ (0: none)] "
                 "[--msg-bytes B] [--seconds S] [--server-cpus LIST] [--client-cpus LIST]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (flag == "--players")
            o.players = std::atoi(value);
        else if (flag == "--snap-bytes")
            o.snap_bytes = std::strtoull(value, nullptr, 10);
        else if (flag == "--msg-hz")
            o.msg_hz = std::atof(value);
        else if (flag == "--msg-bytes")
            o.msg_bytes = std::strtoull(value, nullptr, 10);
        else if (flag == "--seconds")
            o.seconds = std::atof(value);
        else if (flag == "--server-cpus")
            o.server_cpus = cpu_list(value);
        else if (flag == "--client-cpus")
            o.client_cpus = cpu_list(value);
        else
            usage();
    }
    // atoi gives 0 for text that is no number, so "--players x" stops here. The negated comparison
    // for msg_hz also rejects NaN, which a plain "< 0" would let through.
    if (o.players < 1 || o.server_cpus.empty() || o.client_cpus.empty() || o.seconds <= 0 ||
        !(o.msg_hz >= 0))
        usage();
    return o;
}

void pin(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

double thread_cpu_seconds() {
    rusage r{};
    // RUSAGE_THREAD counts only the calling thread, so a worker must call this itself; the main
    // and client threads stay out of the figure.
    getrusage(RUSAGE_THREAD, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Every `threads`-th socket from `index`: one thread's share.
std::vector<int> share_of(const std::vector<int>& sockets, int index, int threads) {
    std::vector<int> mine;
    // With 3 threads, index 1 takes sockets 1, 4, 7 and so on. Each socket lands in exactly one
    // share, shares differ by at most one socket, and with fewer sockets than threads some are
    // empty.
    for (std::size_t i = static_cast<std::size_t>(index); i < sockets.size();
         i += static_cast<std::size_t>(threads)) {
        mine.push_back(sockets[i]);
    }
    return mine;
}

// An epoll set told of each socket's incoming bytes, edge-triggered as the runtime does.
int watch_reads(const std::vector<int>& sockets) {
    const int epoll = ::epoll_create1(0);
    for (int fd : sockets) {
        epoll_event event{EPOLLIN | EPOLLET, {}};
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    return epoll;
}

void drain(int fd, std::vector<char>& buffer) {
    // Reads until nothing is left and throws the bytes away. Edge-triggered epoll reports a socket
    // again only when more bytes arrive, so data left behind here could sit unread. MSG_DONTWAIT
    // makes the last call return instead of blocking.
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
}

// Sends all of `size` bytes, waiting for room when the socket is full.
void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below writes it back into
    // address for the clients' connect.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback-floor: listen");
        return 1;
    }
    std::vector<int> server_side, client_side;
    for (int i = 0; i < o.players; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        // One thread can play both ends in turn, because the kernel completes the handshake from
        // the listen backlog and connect returns before accept is called.
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("loopback-floor: connect");
            return 1;
        }
        const int server = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        server_side.push_back(server);
        client_side.push_back(client);
    }

    // A start 200 ms ahead gives the threads time to pin themselves, fill their epoll sets and
    // allocate buffers before the measured span begins.
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    const auto stop = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(o.seconds));
    std::atomic<bool> done{false};

    // The players: read everything, send a small message at msg_hz each, spread out.
    std::vector<std::thread> clients;
    const int client_threads = static_cast<int>(o.client_cpus.size());
    for (int t = 0; t < client_threads; ++t) {
        clients.emplace_back([&, t] {
            pin(o.client_cpus[t]);
            const std::vector<int> mine = share_of(client_side, t, client_threads);
            const int epoll = watch_reads(mine);
            std::vector<char> buffer(1 << 20);
            const std::string message(o.msg_bytes, 'p');
            const auto period = std::chrono::duration<double>(o.msg_hz > 0 ? 1.0 / o.msg_hz : 0.0);
            std::vector<Clock::time_point> due(mine.size());
            // Spreads the first messages over one period. With 25 sockets at 11 Hz the period is
            // about 90.9 ms, so socket 1 is due about 3.6 ms after start and socket 2 about 7.3
            // ms.
            for (std::size_t k = 0; k < mine.size(); ++k) {
                due[k] = start + std::chrono::duration_cast<Clock::duration>(
                                     period * (static_cast<double>(k) / mine.size()));
            }
            epoll_event events[128];
            while (!done.load(std::memory_order_relaxed)) {
                // The 1 ms timeout bounds the wait when nothing arrives, so due messages and the
                // done flag are still looked at.
                const int ready = ::epoll_wait(epoll, events, 128, 1);
                for (int e = 0; e < ready; ++e) drain(events[e].data.fd, buffer);
                if (o.msg_hz == 0) continue;  // snapshots only
                const auto now = Clock::now();
                for (std::size_t k = 0; k < mine.size(); ++k) {
                    if (now < due[k]) continue;
                    send_all(mine[k], message.data(), message.size());
                    // Counts from the last due time, not from now, so a late pass does not lower
                    // the rate; missed messages go out one per pass.
                    due[k] += std::chrono::duration_cast<Clock::duration>(period);
                }
            }
        });
    }

    // The server's workers.
    std::vector<std::thread> workers;
    const int worker_threads = static_cast<int>(o.server_cpus.size());
    // Sized before the threads start. Each worker writes just its own element and main reads them
    // after the joins, so no lock is needed.
    std::vector<double> cpu(worker_threads, 0.0);
    for (int w = 0; w < worker_threads; ++w) {
        workers.emplace_back([&, w] {
            pin(o.server_cpus[w]);
            const std::vector<int> mine = share_of(server_side, w, worker_threads);
            const int epoll = watch_reads(mine);
            std::vector<char> buffer(64 * 1024);
            const std::string snap(o.snap_bytes, 's');
            auto next_tick = start;
            std::this_thread::sleep_until(start);
            // Taken after the sleep, so that pinning and setup are not charged to the worker.
            const double before = thread_cpu_seconds();
            epoll_event events[128];
            while (Clock::now() < stop) {
                const auto now = Clock::now();
                if (now >= next_tick) {
                    for (int fd : mine) send_all(fd, snap.data(), snap.size());
                    // Ticks keep to a fixed 100 ms grid. The loop then reads the clock again, so
                    // an overdue tick is sent before any more reading.
                    next_tick += std::chrono::milliseconds(100);
                    continue;
                }
                // The cast drops the fraction of a millisecond, so one is added: 99.6 ms left
                // gives 99 + 1 = 100. Without it the last fraction before a tick would give a
                // timeout of 0 and a busy loop, whose CPU time would be counted.
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count() +
                    1;
                const int ready = ::epoll_wait(epoll, events, 128, static_cast<int>(wait));
                for (int e = 0; e < ready; ++e) drain(events[e].data.fd, buffer);
            }
            cpu[w] = thread_cpu_seconds() - before;
        });
    }
    // The workers must end before the clients are told to stop: a worker may still be in send_all,
    // which finds room only while the clients go on draining.
    for (auto& worker : workers) worker.join();
    done = true;
    for (auto& client : clients) client.join();

    double total = 0;
    for (double c : cpu) total += c;
    std::printf(
        "loopback floor: %d players, %zu-byte snaps at 10 Hz, %zu-byte messages at %g Hz "
        "each, %d workers\n",
        o.players, o.snap_bytes, o.msg_bytes, o.msg_hz, worker_threads);
    // Two workers that used 1.5 CPU-seconds each in a 20 s run print 0.150; 1.000 would be one CPU
    // fully busy.
    std::printf("workers: %.3f CPU-s/s\n", total / o.seconds);
    return 0;
}
