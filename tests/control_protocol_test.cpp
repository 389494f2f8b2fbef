// The control socket's frames and the splitting of its byte stream into lines.
#include "server/control_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly {
namespace {

using Lines = std::vector<std::string>;

// Stops when next() has no line to give. An empty line is still a value, so it is collected and
// does not end the loop.
Lines drain(LineSplitter& splitter) {
    Lines lines;
    while (auto line = splitter.next()) lines.push_back(*line);
    return lines;
}

TEST(ControlFrame, WritesEveryLineOfItsTextAsAFrameAndReadsItBack) {
    EXPECT_EQ(control_frame('r', "1 player in the game"), "r 1 player in the game\n");
    EXPECT_EQ(control_frame('a', ""), "a \n");
    EXPECT_EQ(control_frame('e', "one\ntwo"), "e one\ne two\n") << "a line feed never breaks the framing";
    EXPECT_EQ(control_end(false), ". ok\n");
    EXPECT_EQ(control_end(true), ". failed\n");

    // For a line that is no frame, tag and text are fillers and are not compared.
    struct Case {
        std::string line;
        bool frame;
        char tag;
        std::string text;
    };
    const Case cases[] = {
        {"c kick #3 spamming", true, 'c', "kick #3 spamming"},
        {"c  list ", true, 'c', " list "},  // the text as sent
        {"a ", true, 'a', ""},
        {"a", true, 'a', ""},
        {"", false, 0, ""},
        {"clist", false, 0, ""},
        {"\xFF\xFE", false, 0, ""},
    };
    for (const Case& c : cases) {
        const auto frame = parse_control_frame(c.line);
        // A mismatch ends the test here, so below this an empty frame belongs to a case that
        // expects none, and it is skipped before being dereferenced.
        ASSERT_EQ(frame.has_value(), c.frame) << c.line;
        if (!frame) continue;
        EXPECT_EQ(frame->tag, c.tag) << c.line;
        EXPECT_EQ(frame->text, c.text) << c.line;
    }
}

TEST(LineSplitter, GivesWholeLinesWhateverTheChunks) {
    const std::string stream = "c list\nc say hi\n\nc save\n";
    // Each size from one byte to the whole stream, so the cuts fall inside lines and on both sides
    // of a line feed. Chunks of 6 end after "c list" and leave its line feed to the next piece;
    // chunks of 7 take it along.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        // The longest line has 8 bytes but the stream has 24, so too_long() stays false only if
        // the limit of 16 counts for each line and not for the bytes fed in total.
        LineSplitter splitter(16);
        Lines lines;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            splitter.feed(std::string_view(stream).substr(at, chunk));
            const Lines got = drain(splitter);
            lines.insert(lines.end(), got.begin(), got.end());
        }
        EXPECT_EQ(lines, (Lines{"c list", "c say hi", "", "c save"})) << "chunks of " << chunk;
        EXPECT_FALSE(splitter.too_long());
    }
}

TEST(LineSplitter, ALineOverTheLimitEndsTheStreamWithoutBeingKept) {
    // The line feed does not count towards the limit: 8 bytes before it pass at a limit of 8,
    // while the 9 further down do not.
    LineSplitter exact(8);
    exact.feed("12345678\n");
    EXPECT_EQ(drain(exact), Lines{"12345678"});
    EXPECT_FALSE(exact.too_long());

    LineSplitter over(8);
    // All three lines arrive in one feed. The one ahead of the overlong line must still come out,
    // the one behind it must not.
    over.feed("c ok\n123456789\nc after\n");
    EXPECT_EQ(drain(over), Lines{"c ok"});
    EXPECT_TRUE(over.too_long());
    over.feed("c more\n");
    EXPECT_EQ(drain(over), Lines{}) << "nothing after the fault";

    // No line feed ever: found out as soon as the limit is passed.
    LineSplitter endless(8);
    // Two pieces make 8 bytes, which the limit still allows; the third makes 12 and must set
    // too_long(). Three rounds are the most, so a splitter that misses it fails the check below
    // instead of looping for ever.
    for (int i = 0; i < 3 && !endless.too_long(); ++i) {
        endless.feed("xxxx");
        EXPECT_EQ(drain(endless), Lines{});
    }
    EXPECT_TRUE(endless.too_long());
}

}  // namespace
}  // namespace tessaly
