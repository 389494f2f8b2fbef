/*
 * Feeds text to a ConsoleInput through a pipe and compares the whole sequence of events it gives
 * with the expected one. A thread writes the input in pieces while the calling thread asks for
 * events until the ended one arrives. Every case must give the same events however the input was
 * cut into writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "server/console_reader.hpp"

namespace tessaly {
namespace {

using Kind = ConsoleEvent::Kind;

// Every event of a console fed `input` through a pipe, in writes of `chunk`
// bytes, up to and including its end.
std::vector<std::pair<Kind, std::string>> events(const std::string& input, std::size_t chunk) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Writing needs its own thread because a pipe holds a limited amount: a larger input would
    // block here before the reading loop had begun. Closing the write end, also after a failed
    // write, is what lets the reader see the end of the input.
    std::thread writer([&input, chunk, fd = pipe_ends[1]] {
        for (std::size_t at = 0; at < input.size(); at += chunk) {
            const std::string_view part = std::string_view(input).substr(at, chunk);
            if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) break;
        }
        ::close(fd);
    });
    ConsoleInput console(pipe_ends[0]);
    std::vector<std::pair<Kind, std::string>> seen;
    for (;;) {
        ConsoleEvent event = console.next();
        seen.emplace_back(event.kind, event.text);
        if (event.kind == Kind::ended) break;
    }
    // The writer must be done before the read end closes, since writing to a pipe without a reader
    // raises SIGPIPE.
    writer.join();
    ::close(pipe_ends[0]);
    return seen;
}

TEST(ConsoleInput, LinesUpToTheLimitOthersDroppedWholeWhateverTheReadsCut) {
    const std::string at_limit(console_line_limit, 'a');
    const std::string over(console_line_limit + 1, 'b');
    const std::string huge(5 * console_line_limit, 'c');
    using Events = std::vector<std::pair<Kind, std::string>>;
    const std::pair<Kind, std::string> end{Kind::ended, ""};
    struct Case {
        const char* label;
        std::string input;
        Events expected;
    };
    // A line over the limit gives one too_long event with empty text. In huge + "list\nx\n" the
    // "list" is the tail of the dropped line, so only "x" follows.
    const Case cases[] = {
        {"lines",
         "list\n\nsay hi\n",
         {{Kind::line, "list"}, {Kind::line, ""}, {Kind::line, "say hi"}, end}},
        {"a last line without line feed",
         "list\nstop",
         {{Kind::line, "list"}, {Kind::line, "stop"}, end}},
        {"nothing", "", {end}},
        {"the limit itself", at_limit + "\nx\n", {{Kind::line, at_limit}, {Kind::line, "x"}, end}},
        {"one byte over", over + "\nx\n", {{Kind::too_long, ""}, {Kind::line, "x"}, end}},
        {"its line feed far behind",
         huge + "list\nx\n",
         {{Kind::too_long, ""}, {Kind::line, "x"}, end}},
        {"input ending inside it",
         "x\n" + huge + "list",
         {{Kind::line, "x"}, {Kind::too_long, ""}, end}},
        {"a last line over the limit", over, {{Kind::too_long, ""}, end}},
        {"two in a row",
         over + "\n" + over + "\n",
         {{Kind::too_long, ""}, {Kind::too_long, ""}, end}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
            // An input below 4093 bytes fits into one write at either size, so the second run
            // would repeat the first.
            if (chunk == 4093 && c.input.size() < 4093) continue;
            EXPECT_EQ(events(c.input, chunk), c.expected) << c.label << ", writes of " << chunk;
        }
    }
}

}  // namespace
}  // namespace tessaly
