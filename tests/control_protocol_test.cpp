// The control socket's frames and the splitting of its byte stream into
// lines; what the control client trusts and how it shows the server's lines.
#include "server/control_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/control_client.hpp"

namespace tessaly {
namespace {

using Lines = std::vector<std::string>;

// Takes lines until the splitter has no complete one to give, so it can be called after each feed.
Lines drain(LineSplitter& splitter) {
    Lines lines;
    while (auto line = splitter.next()) lines.push_back(*line);
    return lines;
}

TEST(ControlFrame, WritesEveryLineOfItsTextAsAFrameAndReadsItBack) {
    EXPECT_EQ(control_frame('r', "1 player in the game"), "r 1 player in the game\n");
    // An empty text still makes one frame, with the space after the tag kept.
    EXPECT_EQ(control_frame('a', ""), "a \n");
    EXPECT_EQ(control_frame('e', "one\ntwo"), "e one\ne two\n")
        << "a line feed never breaks the framing";
    EXPECT_EQ(control_end(false), ". ok\n");
    EXPECT_EQ(control_end(true), ". failed\n");

    struct Case {
        std::string line;
        bool frame;
        char tag;
        std::string text;
    };
    // A frame is a tag alone or a tag followed by a space, and its text begins after that one
    // space: "c  list " keeps its second space, while "clist" is refused. Where no frame is
    // expected, the tag and text given here are not compared.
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
        ASSERT_EQ(frame.has_value(), c.frame) << c.line;
        if (!frame) continue;
        EXPECT_EQ(frame->tag, c.tag) << c.line;
        EXPECT_EQ(frame->text, c.text) << c.line;
    }
}

TEST(LineSplitter, GivesWholeLinesWhateverTheChunks) {
    const std::string stream = "c list\nc say hi\n\nc save\n";
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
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
    // The limit leaves out the line feed: 8 bytes and a line feed pass at a limit of 8.
    LineSplitter exact(8);
    exact.feed("12345678\n");
    EXPECT_EQ(drain(exact), Lines{"12345678"});
    EXPECT_FALSE(exact.too_long());

    LineSplitter over(8);
    // Lines ahead of the overlong one are still given out, but "c after" behind it is lost
    // although it came in the same feed. The fault is lasting: a later feed adds nothing.
    over.feed("c ok\n123456789\nc after\n");
    EXPECT_EQ(drain(over), Lines{"c ok"});
    EXPECT_TRUE(over.too_long());
    over.feed("c more\n");
    EXPECT_EQ(drain(over), Lines{}) << "nothing after the fault";

    // No line feed ever: found out as soon as the limit is passed.
    LineSplitter endless(8);
    // Two feeds make 8 bytes, which is still within the limit; the third makes 12 and has to set
    // too_long(). The loop's bound of 3 keeps the test finite if it does not.
    for (int i = 0; i < 3 && !endless.too_long(); ++i) {
        endless.feed("xxxx");
        EXPECT_EQ(drain(endless), Lines{});
    }
    EXPECT_TRUE(endless.too_long());
}

TEST(ControlClient, TalksOnlyToItsOwnUserRootOrTheOwnerOfAFolderNobodyElseMayWrite) {
    constexpr uid_t me = 1000, other = 1001, service = 61234;
    // The service's runtime folder: its own, 0700, in root's /run.
    const SocketFolder service_run{service, true, 0, true};
    struct Case {
        const char* label;
        uid_t peer, caller;
        std::optional<SocketFolder> folder;
        bool trusted;
    };
    // A peer that is root or the caller itself passes without a folder. For others the folder
    // decides: it must belong to the peer, be writable by nobody else, and lie in a folder of
    // root's or the caller's that is closed to others as well. The refused rows each break at
    // least one of these conditions, or have no folder to judge by.
    const Case cases[] = {
        {"my own server", me, me, std::nullopt, true},
        {"root's server", 0, me, std::nullopt, true},
        {"root asks its own", 0, 0, std::nullopt, true},
        {"root asks the service", service, 0, service_run, true},
        {"the service's user asks", service, service, service_run, true},
        {"another user's server in a shared folder", other, 0, SocketFolder{0, false, 0, true},
         false},
        {"another user's folder in a shared folder", other, 0, SocketFolder{other, true, 0, false},
         false},
        {"a folder of the peer's that others may write", other, me,
         SocketFolder{other, false, 0, true}, false},
        {"a folder of the peer's inside another user's", other, me,
         SocketFolder{other, true, service, true}, false},
        {"a folder of the peer's inside mine", other, me, SocketFolder{other, true, me, true},
         true},
        {"a private folder, not the peer's", other, 0, SocketFolder{service, true, 0, true}, false},
        {"the folder cannot be seen", other, 0, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(control_peer_trusted(c.peer, c.caller, c.folder), c.trusted) << c.label;
}

TEST(ControlClient, ShowsTheServersLinesWithoutControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"World saved: world.json", "World saved: world.json"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
        {"cr\rover", "cr\\x0dover"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m"},  // CSI as a code point
        {"raw \x9b"
         "31m",
         "raw \\x9b31m"},                    // CSI as a lone byte
        {"cut \xe2\x82", "cut \\xe2\\x82"},  // a sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"Gr\xc3\xbc\xc3\x9f \xc2\xb7 \xe2\x80\x93 \xf0\x9f\x99\x82",
         "Gr\xc3\xbc\xc3\x9f \xc2\xb7 \xe2\x80\x93 \xf0\x9f\x99\x82"},
        {"a \\x1b stays as typed", "a \\x1b stays as typed"},
    };
    for (const auto& [from, shown] : cases) EXPECT_EQ(shown_from_server(from), shown) << shown;
}

}  // namespace
}  // namespace tessaly
