// A console that stops reading: standard output a pipe that nobody reads (a
// paused terminal, `| less` left alone, a stuck log collector). Players join,
// leave and get their snapshots all the same; once the pipe is read again,
// what was printed meanwhile and could not wait is counted in one warning,
// and the stop's lines still arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "support/json_pick.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// The queue's line bound, from the server's documented limits.
constexpr int queued_lines = 4096;

TEST(ReliabilityConsole, AnOutputNobodyReadsNeverStopsTheGame) {
    auto dir = std::make_shared<TempDir>();
    const auto fifo = dir->path() / "stdout";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open but not read: the server's writes fill it and then wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);  // the smallest pipe: fewer joins fill it
    const int pipe_bytes = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(pipe_bytes, 0);

    ServerProcess server({.config = R"({"seed":42,"world":""})",
                          .launcher = {"/bin/sh", "-c", "exec \"$0\" >stdout"}},
                         dir);
    WsClient watcher(server.port());
    ASSERT_EQ(type_of(watcher.join("Watcher")), "welcome");

    // Two lines each ("[+] ..." and "[-] ..."), at least 20 bytes a line:
    // more than the pipe and the queue hold together.
    const int visits = (queued_lines + pipe_bytes / 20) / 2 + 400;
    for (int i = 0; i < visits; ++i) {
        WsClient guest(server.port(), {.timeout = 10s});
        ASSERT_EQ(type_of(guest.join("Guest", std::nullopt, backstop)), "welcome")
            << "visit " << i << "\n"
            << server.transcript();
        guest.close();
        // Its leave is done once the others are told; the name is free again.
        ASSERT_TRUE(watcher.next_of("pleave", backstop)) << "visit " << i;
    }
    EXPECT_TRUE(watcher.next_of("snap", backstop)) << "the watcher's snapshots stopped";
    EXPECT_TRUE(server.lines(Stream::err).empty()) << server.transcript();

    // The pipe is read again: the count of what could not wait comes out.
    ASSERT_NE(::fcntl(reader, F_SETFL, 0), -1);
    std::string out;
    std::thread drain([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) != 0;)
            if (n > 0) out.append(buffer, std::size_t(n));
    });
    const std::regex report(
        "WARNING: ([0-9]+) console lines were dropped while the output was blocked");
    std::smatch match;
    const auto at = server.wait_for_line(
        Stream::err, [&](const std::string& l) { return std::regex_match(l, report); }, 30s);
    ASSERT_TRUE(at) << server.transcript();
    const std::string line = server.lines(Stream::err)[*at];
    ASSERT_TRUE(std::regex_match(line, match, report));
    const long dropped = std::stol(match[1]);
    std::printf("%d visits, pipe %d bytes: %s\n", visits, pipe_bytes, line.c_str());

    server.send_signal(SIGINT);
    const auto status = server.wait_exit(30s);
    drain.join();
    ::close(reader);
    ASSERT_TRUE(status && status->exited) << server.transcript();
    EXPECT_EQ(status->code, 0);

    // Start and stop are whole; between them the kept guest lines in their
    // order, the dropped ones counted.
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string l; std::getline(text, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 3u) << out.substr(0, 2000);
    EXPECT_EQ(lines[0], "Config loaded: server-config.json");
    EXPECT_TRUE(lines[1].starts_with("Tessaly Server \u00b7 Seed 42")) << lines[1];
    EXPECT_EQ(lines.back(), "Server stopped");
    long guest_lines = 0;
    long last_pid = -1;
    bool in_order = true;
    const std::regex guest(R"(\[([+-])\] Player Guest \(([0-9]+)\) (connected|disconnected))");
    for (const auto& l : lines) {
        if (!std::regex_match(l, match, guest)) continue;
        ++guest_lines;
        const long pid = std::stol(match[2]);
        if (pid < last_pid) in_order = false;
        last_pid = pid;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(guest_lines + dropped, 2L * visits);
    EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace tessaly::e2e
