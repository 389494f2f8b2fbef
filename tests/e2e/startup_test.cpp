// The console banner and the first start, as an operator sees them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace tessaly::e2e {
namespace {

// The banner is complete once the tunnel line, its last, is out, with the
// IPv6 line after it when both families are served.
std::vector<std::string> whole_banner(ServerProcess& s) {
    // A fatal ASSERT can only be used in a function returning void, so a timeout is recorded here
    // and the lines received so far are still returned. Callers therefore check the size before
    // they index into the result.
    EXPECT_TRUE(s.wait_banner()) << s.transcript();
    return s.lines(Stream::out);
}

// Checks the lines from "Listening on" to the end of the Internet hint, starting
// at `at`, and that nothing follows them but the IPv6 line.
void expect_address_lines(std::vector<std::string> lines, std::size_t at, std::uint16_t port,
                          bool upnp) {
    // The port goes into the patterns below unescaped, which works because it consists of digits
    // only.
    const std::string p = std::to_string(port);
    // Where the machine has IPv6 at all; the IPv6 tests insist on it.
    const bool ipv6 = !lines.empty() && lines.back() == "Listening on [::]:" + p + " (IPv6) too";
    // The IPv6 line comes off the end first, so that the last line left is the tunnel line the
    // final checks expect. The vector is taken by value, so the caller's copy keeps the line.
    if (ipv6) lines.pop_back();
    // This guarantees that both lines[at] and lines[at + 1] exist. A failed ASSERT leaves only
    // this helper; the calling test goes on after it.
    ASSERT_GT(lines.size(), at + 1);
    EXPECT_EQ(lines[at], "Listening on 0.0.0.0:" + p);
    std::size_t i = at + 1;
    const std::string self = "  Join yourself:     ws://localhost:" + p;
    EXPECT_EQ(lines[i], self) << "the banner's own lines, in their order";
    ++i;
    // The LAN line is optional, since a machine may have no such address to offer. Searching
    // backwards from position 0 is a "starts with" test, so a line with the right label but a
    // malformed address still enters the block and fails there.
    if (i < lines.size() && lines[i].rfind("  Friends on LAN:", 0) == 0) {
        EXPECT_TRUE(std::regex_match(
            lines[i], std::regex("  Friends on LAN:    ws://[0-9A-Fa-f.:\\[\\]]+:" + p)))
            << lines[i];
        EXPECT_EQ(lines[i].find("ws://"), self.find("ws://")) << "the two ws:// columns line up";
        ++i;
    }
    bool ipv6_hint = false;
    // There may be none, one or several of these lines, and the index moves past each. They are
    // allowed only if the closing IPv6 line was found and removed above.
    for (; i < lines.size() && lines[i].rfind("  Friends on IPv6:", 0) == 0; ++i) {
        EXPECT_TRUE(ipv6) << "IPv6 hints while IPv6 is not served";
        EXPECT_TRUE(std::regex_match(lines[i],
                                     std::regex("  Friends on IPv6:   ws://\\[[0-9a-f:]+\\]:" + p)))
            << lines[i];
        EXPECT_EQ(lines[i].find("ws://"), self.find("ws://")) << "the ws:// columns line up";
        ipv6_hint = true;
    }
    // The firewall line must follow as soon as one IPv6 address was shown. Were it printed without
    // such an address, it would not be consumed here and would make the hint below one line too
    // long.
    if (ipv6_hint) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(
            lines[i],
            "  IPv6 needs no tunnel, but the router's firewall must allow TCP port " + p + " in");
        ++i;
    }
    // Whatever has not been consumed must be the Internet hint. An unexpected or misplaced line
    // ends up in this remainder and is caught by the count.
    std::vector<std::string> hint(
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(i, lines.size())), lines.end());
    // Two lines are the Internet line and the tunnel command; with "upnp" set they are the notice,
    // the rebuild advice and the tunnel command. The check is fatal because the indexing and
    // back() below rely on it.
    ASSERT_EQ(hint.size(), upnp ? 3u : 2u) << "the Internet hint";
    if (upnp) {
        EXPECT_EQ(hint[0], "  \"upnp\": true is set, but this build doesn't include UPnP support.");
        EXPECT_TRUE(
            std::regex_match(hint[1], std::regex("  Rebuild with `[^`]+`, or use a tunnel:")))
            << hint[1];
    } else {
        EXPECT_TRUE(std::regex_match(
            hint[0], std::regex(R"(  Internet: use a tunnel \(UPnP needs a build with .+\):)")))
            << hint[0];
    }
    // The tunnel command is last in both variants, so one check serves both. It must name this
    // server's port, not merely some port.
    const auto& tunnel = hint.back();
    EXPECT_TRUE(is_tunnel_line(tunnel)) << tunnel;
    EXPECT_NE(tunnel.find("localhost"), std::string::npos) << tunnel;
    EXPECT_NE(tunnel.find(p), std::string::npos) << tunnel;
}

// For seed 42 and open_mode this gives "Tessaly Server · Seed 42 · Mode: open (anyone can join, no
// password)". The first-start test cannot use it for its first server, because the seed is not
// known until the line has been parsed.
std::string banner_line(std::uint32_t seed, const std::string& mode) {
    return "Tessaly Server \u00b7 Seed " + std::to_string(seed) + " \u00b7 Mode: " + mode;
}

// The same wording ends the banner and follows "Mode: " in the reply to a reload, so both are
// checked against this one string.
const std::string open_mode = "open (anyone can join, no password)";

TEST(Startup, FirstStartWritesTheDefaultFileAndTheNextStartLoadsIt) {
    // Both servers run in this directory, one after the other. The test holds its own reference,
    // so the files written by the first server are still there when the second one starts.
    auto dir = std::make_shared<TempDir>();
    // Declared outside the inner block because it carries the seed read from the first banner over
    // to the check of the second.
    std::uint32_t seed = 0;
    {
        ServerProcess first({.set_config_path = false}, dir);
        auto lines = whole_banner(first);
        ASSERT_GE(lines.size(), 3u) << first.transcript();
        EXPECT_EQ(lines[0],
                  "server-config.json created \u2013 set whitelist/passwords, seed, port, and UPnP "
                  "there");
        std::smatch m;
        // The match results point into lines[1] instead of copying it, so the vector must stay
        // unchanged while m is in use.
        ASSERT_TRUE(std::regex_match(
            lines[1], m, std::regex("Tessaly Server \u00b7 Seed ([0-9]+) \u00b7 Mode: (.*)")))
            << lines[1];
        seed = static_cast<std::uint32_t>(std::stoul(m[1]));
        EXPECT_EQ(m[2], open_mode);
        EXPECT_EQ(lines[2], "World file: world.json (will be saved automatically)");
        // Three lines come before the address block on a first start: the note about the created
        // file, the banner and the world line.
        expect_address_lines(lines, 3, first.port(), false);
        EXPECT_TRUE(first.lines(Stream::err).empty()) << first.transcript();

        // The file is compared byte for byte, including key order, indentation and the final
        // newline. The port expected in it is the literal 8080, not first.port(), while the seed
        // must be the one the banner showed.
        EXPECT_EQ(dir->read("server-config.json"),
                  "{\n  \"port\": 8080,\n  \"seed\": " + std::to_string(seed) +
                      ",\n  \"open\": true,\n  \"upnp\": false,\n  \"world\": \"world.json\",\n"
                      "  \"whitelist\": {}\n}\n");
        // The first server must have ended before the second starts, because the world file that
        // the second one reports loading is saved during this shutdown.
        first.send_signal(SIGINT);
        ASSERT_TRUE(first.wait_exit());
    }
    ServerProcess second({.set_config_path = false}, dir);
    auto lines = whole_banner(second);
    ASSERT_GE(lines.size(), 3u) << second.transcript();
    EXPECT_EQ(lines[0], "Config loaded: server-config.json");
    EXPECT_EQ(lines[1], banner_line(seed, open_mode)) << "the seed written on the first start";
    // Stopping the first server saved the empty world.
    EXPECT_EQ(lines[2], "World loaded: world.json (0 player states, 0 drops)");
}

// One row of the suite below: the configuration and optional world go in, and the other members
// are the expected output. Rows are initialised by position, so one that needs only the warnings
// must still spell out the upnp flag and the note before them.
struct BannerCase {
    std::string label;
    std::string config;
    std::optional<std::string> world;  // world.json beside the configuration
    std::string banner;
    std::string world_line;
    // Set where the configuration asks for UPnP. It selects the three-line hint, and it makes the
    // row skip itself in builds that really include port mapping.
    bool upnp = false;
    std::optional<std::string> note{};    // printed between the configuration's line and the banner
    std::vector<std::string> warnings{};  // standard error, whole
};

// The numbers in the expected line come from here: three entries in "drops", and two names in
// "states", where "bob" counts although his state is null. The seed 77 differs from the configured
// 42, so the banner shows which of the two was used.
const std::string three_drops_world =
    R"({"drops":[{"d":"over","gid":5,"item":1,"n":1,"x":0,"y":1,"z":2},)"
    R"({"d":"end","gid":9,"item":2,"n":3,"x":0.5,"y":1,"z":2,"dur":4.5},)"
    R"({"d":"nether","gid":2,"item":3,"n":64,"x":-1,"y":1,"z":2}],)"
    R"("edits":{},"format":"tessaly-world","seed":77,)"
    R"("states":{"alice":{"hp":3},"bob":null},"time":0.5,"version":1})";

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BannerCase. Without it, a failing row would be printed as raw bytes instead of its label.
void PrintTo(const BannerCase& c, std::ostream* os) {
    *os << c.label;
}

class Banner : public ::testing::TestWithParam<BannerCase> {};

TEST_P(Banner, PrintsItsLinesInOrder) {
    const auto& c = GetParam();
#if TESSALY_UPNP
    // A build with port mapping would really look for a router.
    if (c.upnp) GTEST_SKIP() << "this build asks the router for a mapping";
#endif
    ServerOptions options{.config = c.config};
    // The world has to be in the options before the server is constructed, since it is read during
    // the start.
    if (c.world) options.files["world.json"] = *c.world;
    ServerProcess s(options);
    auto lines = whole_banner(s);
    // Index of the banner line. A note pushes it from 1 to 2, and the world line and address block
    // move along with it.
    const std::size_t at = c.note ? 2 : 1;
    ASSERT_GE(lines.size(), at + 2) << s.transcript();
    EXPECT_EQ(lines[0], "Config loaded: server-config.json");
    if (c.note) {
        EXPECT_EQ(lines[1], *c.note);
    }
    EXPECT_EQ(lines[at], c.banner);
    EXPECT_EQ(lines[at + 1], c.world_line);
    expect_address_lines(lines, at + 2, s.port(), c.upnp);
    // Printed before the banner, but read from a stream of their own.
    if (!c.warnings.empty()) {
        // Waiting for the last expected warning means the ones before it have arrived too, so the
        // full comparison that follows does not run too early.
        EXPECT_TRUE(s.wait_for_line(Stream::err, c.warnings.back())) << s.transcript();
    }
    // Comparing the whole stream also covers the rows without warnings: for them standard error
    // must be empty.
    EXPECT_EQ(s.lines(Stream::err), c.warnings) << s.transcript();
}

// The lambda at the end turns each label into the test's name, as in
// Variants/Banner.PrintsItsLinesInOrder/RamOnly. Labels must therefore be unique and made of
// letters and digits, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Variants, Banner,
    ::testing::Values(
        BannerCase{"RamOnly", R"({"seed":42,"world":""})", std::nullopt, banner_line(42, open_mode),
                   "World persistence OFF (\"world\": \"\") \u2013 RAM only"},
        BannerCase{"WhitelistCounted", R"({"seed":7,"whitelist":{"Alice":"a","Bob":"b"}})",
                   std::nullopt, banner_line(7, "whitelist (2 players with password)"),
                   "World file: world.json (will be saved automatically)"},
        BannerCase{"ClosedWithNobodyListed", R"({"seed":7,"open":false,"world":""})", std::nullopt,
                   banner_line(7, "whitelist (0 players with password)"),
                   "World persistence OFF (\"world\": \"\") \u2013 RAM only"},
        // "open" wins, but the host who listed Alice must not think her password checked.
        BannerCase{
            "OpenDespiteWhitelist",
            R"({"seed":7,"open":true,"whitelist":{"Alice":"a"}})",
            std::nullopt,
            banner_line(7, open_mode),
            "World file: world.json (will be saved automatically)",
            false,
            std::nullopt,
            {"WARNING: The whitelist (1 name) is not checked because \"open\" is true: anyone "
             "can join, with any password \u2013 set \"open\" to false, or remove it, to admit "
             "only the whitelist"}},
        BannerCase{
            "UnknownKeysIgnoredAndNamed",
            R"({"seed":7,"world":"","max_player":2,"Open":false})",
            std::nullopt,
            banner_line(7, open_mode),
            "World persistence OFF (\"world\": \"\") \u2013 RAM only",
            false,
            std::nullopt,
            {"WARNING: Unknown key \"max_player\" in server-config.json is ignored \u2013 did "
             "you mean \"max_players\"?",
             "WARNING: Unknown key \"Open\" in server-config.json is ignored \u2013 did you "
             "mean \"open\"?"}},
        BannerCase{"WorldSeedWins", R"({"seed":42})", three_drops_world, banner_line(77, open_mode),
                   "World loaded: world.json (2 player states, 3 drops)"},
        BannerCase{"WorldWithoutSeedKeepsTheConfigured", R"({"seed":42})",
                   R"({"format":"tessaly-world","version":1,"states":{}})",
                   banner_line(42, open_mode),
                   "World loaded: world.json (0 player states, 0 drops)"},
        BannerCase{"WorldInASubdirectory", R"({"seed":42,"world":"saves/w1.json"})", std::nullopt,
                   banner_line(42, open_mode),
                   "World file: saves/w1.json (will be saved automatically)", false,
                   "Created folder saves/ for the world file"},
        BannerCase{"UpnpNotice", R"({"seed":42,"world":"","upnp":true})", std::nullopt,
                   banner_line(42, open_mode),
                   "World persistence OFF (\"world\": \"\") \u2013 RAM only", true}),
    [](const auto& info) { return info.param.label; });

TEST(Startup, TakenPortPrintsTheWholeBannerThenFailsWithStatus101) {
    // Keeps the port occupied until the end of the test, so the server's own attempt to bind it
    // has to fail.
    HeldPort held;
    std::uint16_t port = held.port();

    // The server never gets to listen here, so waiting for readiness in the constructor would
    // throw before its exit status could be looked at.
    ServerProcess s({.config = R"({"seed":42,"world":""})", .port = port, .wait_ready = false});
    auto status = s.wait_exit(backstop);
    ASSERT_TRUE(status) << "the server must end by itself\n" << s.transcript();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 101);
    auto out = s.lines(Stream::out);
    ASSERT_GE(out.size(), 3u) << s.transcript();
    EXPECT_EQ(out[1], banner_line(42, open_mode));
    // The address block starts at index 3, after the configuration, banner and world lines. It
    // must be complete although the bind fails.
    expect_address_lines(out, 3, port, false);
    auto err = s.lines(Stream::err);
    const std::string report = "Failed to bind address 0.0.0.0:" + std::to_string(port) + ": ";
    // Only the beginning of the report is fixed, because the system's reason follows the colon.
    // Other lines on standard error are allowed.
    EXPECT_TRUE(std::any_of(err.begin(), err.end(), [&](const std::string& l) {
        return l.find(report) != std::string::npos;
    })) << s.transcript();
}

TEST(Startup, PortZeroShowsThePortTheSystemChose) {
    // The port is not known in advance, so the test reads it from the banner and uses that number
    // for all later checks.
    ServerProcess s({.config = R"({"seed":42,"world":""})", .port = 0, .wait_ready = false});
    auto lines = whole_banner(s);
    ASSERT_GE(lines.size(), 4u) << s.transcript();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[3], m, std::regex("Listening on 0\\.0\\.0\\.0:([0-9]+)")))
        << lines[3];
    const auto port = static_cast<std::uint16_t>(std::stoul(m[1]));
    // Printing the configured 0 would satisfy the pattern above, but it is no port that anyone
    // could join.
    EXPECT_NE(port, 0);
    expect_address_lines(lines, 3, port, false);
    // Construction did not wait for readiness, and a printed port alone does not prove that it is
    // open. Polling until this very process listens keeps the request below from coming too early.
    EXPECT_TRUE(wait_until([&] { return listens_on(s.child().pid(), port); }, backstop))
        << s.transcript();
    auto reply = http_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

// One typo in a private server's file: it must not start open to everyone,
// nor on another port, nor with a fresh world.
TEST(Startup, AConfigurationFileThatCannotBeUsedStopsTheStartWithStatus78) {
    // The fragment closes the server and lists one player. If a broken file were replaced by the
    // defaults, the server would run open, which is the outcome these cases rule out.
    const std::string whitelist = R"("whitelist": {"Alice": "pw"}, "open": false)";
    struct Case {
        std::string label;
        std::optional<std::string> config;  // nothing: see `in_place`
        std::string warning;                // how the one line on standard error begins
        std::string in_place = {};          // a folder, or with "->" a link to what follows
    };
    // Columns count from 1. In {"port": "8091", the brace is column 1, the key takes 2 to 7, the
    // colon is 8 and the space 9, so the value stands at column 10. The UTF-16 text is built with
    // an explicit length of 6 because it contains zero bytes, at which a plain literal would be
    // cut off.
    const Case cases[] = {
        {"trailing comma", "{" + whitelist + ",}",
         "WARNING: server-config.json is not valid JSON (syntax error at line 1 column "},
        // A value of the wrong type or out of range is named, with no word of JSON syntax.
        {"port as text", "{\"port\": \"8091\", " + whitelist + "}",
         "WARNING: server-config.json: \"port\" must be an integer from 0 to 65535 at line 1 "
         "column 10, "
         "but is \"8091\" \u2013 the server does not start; correct that value"},
        {"port out of range", "{\"port\": 80400, " + whitelist + "}",
         "WARNING: server-config.json: \"port\" must be an integer from 0 to 65535 at line 1 "
         "column 10, "
         "but is 80400 \u2013 the server does not start; correct that value"},
        {"open as text", R"({"whitelist": {"Alice": "pw"}, "open": "false"})",
         "WARNING: server-config.json: \"open\" must be true or false at line 1 column 40, but is "
         "\"false\""},
        {"UTF-16", std::string("\xFF\xFE{\0}\0", 6),
         "WARNING: server-config.json could not be read (UTF-16 text at line 1 column 1)"},
        {"a directory", std::nullopt,
         "WARNING: server-config.json could not be read (Is a directory)", "/"},
        // Not a first start: the defaults would run open.
        {"a link to nothing", std::nullopt,
         "WARNING: server-config.json could not be read (a link to friends.json, which does not "
         "exist) "
         "\u2013 the server does not start; point the link at the configuration file or remove it",
         "->friends.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto dir = std::make_shared<TempDir>();
        const auto in_place = dir->path() / "server-config.json";
        // The directory or link must be in place before the server starts. These cases have no
        // configuration text, so nothing else is supplied under that name.
        if (c.in_place == "/") std::filesystem::create_directory(in_place);
        // The target is what follows the two characters of "->". Being relative, it is resolved
        // against the folder holding the link, so friends.json would lie in the temporary
        // directory, where it does not exist.
        if (c.in_place.starts_with("->"))
            std::filesystem::create_symlink(c.in_place.substr(2), in_place);
        ServerProcess s({.config = c.config, .wait_ready = false}, dir);
        expect_start_refused(s, c.warning);
        // A fatal failure inside a helper returns only from the helper. Without this check the
        // loop would carry on with a server in an unknown state.
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(s.lines(Stream::out).empty())
            << "not loaded, no banner, never listening: " << s.transcript();

        // It ended before listening, and nothing was written beside the file.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir->path()))
            names.push_back(entry.path().filename().string());
        // An exact list rules out a world file as well as a friends.json created by writing
        // through the dangling link.
        EXPECT_EQ(names, std::vector<std::string>{"server-config.json"});
        if (c.config) {
            // The refused file must keep its contents to the byte, so that the host can correct it
            // and loses nothing.
            EXPECT_EQ(dir->read("server-config.json"), c.config);
        }
    }
}

// A ban list gone astray must not let in everyone it bans.
TEST(Startup, ABansFileThatIsALinkToNothingStopsTheStartWithStatus78) {
    auto dir = std::make_shared<TempDir>();
    std::filesystem::create_symlink("moved/bans.json", dir->path() / "bans.json");
    ServerProcess s({.config = R"({"seed":42,"world":""})", .wait_ready = false}, dir);
    expect_start_refused(
        s,
        "WARNING: bans.json could not be read (a link to moved/bans.json, which does not "
        "exist) \u2013 the server does not start; point the link at the bans file or "
        "remove it");
    // The configuration is accepted before the bans are looked at, so its line does appear.
    // Nothing may follow it: the start ends before the banner.
    EXPECT_EQ(s.lines(Stream::out), std::vector<std::string>{"Config loaded: server-config.json"});
    // The missing folder must not be created through the link, or an empty ban list could come to
    // stand where the real one was expected.
    EXPECT_FALSE(std::filesystem::exists(dir->path() / "moved"));
}

// Ignored as before, but never in silence: the port really used is named.
TEST(Startup, APortVariableThatIsNoPortIsWarnedOfAndIgnored) {
    // One value is not a number at all; the other is a number, but above 65535. Both must be
    // treated alike.
    for (const std::string value : {"abc", "99999"}) {
        SCOPED_TRACE(value);
        // With port 0 in the file, the fallback takes a free port from the system, and the warning
        // has a definite number to name.
        ServerProcess s({.config = R"({"seed":42,"world":"","port":0})",
                         .wait_ready = false,
                         .env = {{"PORT", value}}});
        const std::string warning = "WARNING: PORT=" + value +
                                    " is ignored: it is not a port number from 0 to 65535 \u2013 "
                                    "listening on port 0 from server-config.json";
        ASSERT_TRUE(s.wait_banner()) << s.transcript();
        ASSERT_TRUE(s.wait_for_line(Stream::err, warning)) << s.transcript();
        EXPECT_EQ(s.lines(Stream::err), std::vector<std::string>{warning});
    }
}

// The warnings of the start come again with every reload, in its reply.
TEST(Startup, SettingsThatDoNotDoWhatTheHostThinksAreWarnedOfAgainOnReload) {
    // The console reads commands from standard input, so it has to be a pipe for the reload to be
    // sent. The configuration starts with the correct key "max_players", which is why no warning
    // is expected yet.
    ServerProcess s({.config = R"({"seed":42,"world":"","max_players":2})", .pipe_stdin = true});
    ASSERT_TRUE(s.wait_banner()) << s.transcript();
    EXPECT_TRUE(s.lines(Stream::err).empty()) << s.transcript();
    // The new file brings two problems at once: a misspelt key, and a whitelist made ineffective
    // by "open". Both must be reported, in this order.
    s.dir()->write(
        "server-config.json",
        R"({"seed":42,"world":"","max_player":2,"open":true,"whitelist":{"Alice":"a","Bob":"b"}})");
    ASSERT_TRUE(s.write_stdin("reload\n"));
    const auto at = s.wait_for_line(Stream::out, "Config reloaded: server-config.json");
    ASSERT_TRUE(at) << s.transcript();
    // The search begins at the reload line, so output from the start cannot be mistaken for the
    // end of the reply.
    const auto mode = s.wait_for_line(Stream::out, "Mode: " + open_mode, backstop, *at);
    ASSERT_TRUE(mode) << s.transcript();
    const auto out = s.lines(Stream::out);
    // The slice holds the lines strictly between the two markers, so an extra line fails as surely
    // as a missing one. The warnings are expected on standard output here, as part of the reply,
    // whereas at the start they go to standard error.
    EXPECT_EQ(
        std::vector<std::string>(out.begin() + static_cast<std::ptrdiff_t>(*at) + 1,
                                 out.begin() + static_cast<std::ptrdiff_t>(*mode)),
        (std::vector<std::string>{
            "WARNING: Unknown key \"max_player\" in server-config.json is ignored \u2013 did you "
            "mean \"max_players\"?",
            "WARNING: The whitelist (2 names) is not checked because \"open\" is true: anyone can "
            "join, with any password \u2013 set \"open\" to false, or remove it, to admit only the "
            "whitelist"}))
        << s.transcript();
}

// Each answer ends the program at once: no server, no file.
TEST(Startup, CommandLineArgumentsAnswerWithoutStartingAServer) {
    struct Case {
        std::vector<std::string> args;
        int status;
        Stream stream;         // where the answer goes; the other stays empty
        std::string contains;  // a regular expression the answer must match somewhere
    };
    const std::string usage = "Usage: tessaly-server \\[--help \\| --version\\]";
    const std::string see = " \\(see tessaly-server --help\\)\n$";
    // Anything not understood: one line that names it, and the usage error's status.
    const Case cases[] = {
        {{"--help"}, 0, Stream::out, usage},
        {{"--version"}, 0, Stream::out, "^tessaly-server [0-9]+\\.[0-9]+\n$"},
        {{"--bogus"}, 64, Stream::err, "^tessaly-server: unknown argument '--bogus'" + see},
        {{"--port"}, 64, Stream::err, "^tessaly-server: unknown argument '--port'" + see},
        {{"help"}, 64, Stream::err, "^tessaly-server: unknown argument 'help'" + see},
        {{""}, 64, Stream::err, "^tessaly-server: unknown argument ''" + see},
        {{"\x1b]0;x\x07"},
         64,
         Stream::err,
         "^tessaly-server: unknown argument '\\\\e\\]0;x\\\\u0007'" + see},
        {{"--help", "--version"},
         64,
         Stream::err,
         "^tessaly-server: unexpected argument '--version' after --help" + see},
        {{"ctl"},
         64,
         Stream::err,
         "^tessaly-server: ctl needs a console command, as in tessaly-server ctl list" + see},
        {{"console", "list"},
         64,
         Stream::err,
         "^tessaly-server: unexpected argument 'list' after console" + see},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // A new directory for each case lets the final emptiness check speak for that case alone.
        TempDir dir;
        // The program is launched directly, without the server harness, because no server is meant
        // to come up. Should one start after all, PORT=0 makes it take a free port instead of a
        // fixed one.
        ChildSpec launch{
            .argv = {TESSALY_SERVER_BINARY}, .cwd = dir.path(), .env = {{"PORT", "0"}}};
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(launch);
        auto status = child.wait_exit(backstop);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, c.status);
        // The answer must keep to one stream, so that help can be piped and errors are not mixed
        // into ordinary output.
        const auto other = c.stream == Stream::out ? Stream::err : Stream::out;
        EXPECT_TRUE(child.lines(other).empty());
        std::string answer;
        // The lines come without their line ends. These are put back because most of the patterns
        // end in a newline.
        for (const auto& line : child.lines(c.stream)) answer += line + "\n";
        EXPECT_TRUE(std::regex_search(answer, std::regex(c.contains))) << answer;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file written";
    }
}

TEST(Startup, HelpNamesTheEnvironmentTheConsoleTheSignalsAndTheExitStatuses) {
    TempDir dir;
    ChildProcess child({.argv = {TESSALY_SERVER_BINARY, "--help"}, .cwd = dir.path(), .env = {}});
    ASSERT_TRUE(child.wait_exit(backstop));
    std::string help;
    for (const auto& line : child.lines(Stream::out)) help += line + "\n";
    // The exit statuses are searched for with the line break and indentation before them, so a 0
    // inside some other number does not count as the entry for status 0.
    for (const char* word :
         {"CONFIG_PATH", "PORT", "server-config.json", "list", "kick NAME", "stop", "SIGINT",
          "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "ctl COMMAND", "console", "TESSALY_CONTROL",
          "\n  0 ", "\n  64 ", "\n  78 ", "\n  101 "}) {
        EXPECT_NE(help.find(word), std::string::npos) << word << " in\n" << help;
    }
}

// The harness's own readiness check: a port that accepts connections may
// belong to another process while this server fails to bind it.
TEST(Startup, AServerThatCannotBindIsNotTakenForReadyBecauseSomeoneElseListens) {
    HeldPort held;
    // Confirms the premise first: the port does have a listener, and it belongs to the test's own
    // process.
    EXPECT_TRUE(listens_on(getpid(), held.port()));
    // Readiness is awaited here because wait_ready is left at its default. The constructor must
    // throw rather than accept the foreign listener as its server.
    EXPECT_THROW(ServerProcess({.config = R"({"seed":42,"world":""})", .port = held.port()}),
                 std::runtime_error);
}

// The processors each of the process's threads may run on ("Cpus_allowed_list").
std::vector<std::string> thread_processor_lists(pid_t pid) {
    std::vector<std::string> lists;
    // Linux lists one directory per thread under task, so the result has one entry for each thread
    // whose status could be read.
    for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                                std::to_string(pid) / "task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            constexpr std::string_view key = "Cpus_allowed_list:";
            if (line.rfind(key, 0) != 0) continue;
            // The kernel puts a tab between key and value. Skipping it leaves the bare list, such
            // as "0" or "0-3", ready for comparison as text.
            const auto value = line.find_first_not_of(" \t", key.size());
            lists.push_back(value == std::string::npos ? "" : line.substr(value));
        }
    }
    std::sort(lists.begin(), lists.end());
    return lists;
}

TEST(Startup, OneWorkerOnEachProcessorTheProcessMayUse) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // Process id 0 means the calling thread. The mask is kept whole, since it is what gets
    // restored later.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    // Takes the first two processors that are allowed, which need not be neighbours: a mask of 0,
    // 2 and 5 gives 0 and 2.
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    }
    if (allowed.size() < 2) GTEST_SKIP() << "needs two processors";

    // The server inherits the mask of the thread that starts it, as under taskset.
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu : allowed) CPU_SET(cpu, &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    // The optional lets the server outlive the try block, so the test's own mask can be restored
    // while the server keeps running with the narrow one.
    std::optional<ServerProcess> s;
    try {
        s.emplace(ServerOptions{.config = R"({"seed":42,"world":""})"});
    } catch (...) {
        // Tests in the same process would otherwise go on confined to two processors. The
        // exception is passed on so that GoogleTest still reports it.
        sched_setaffinity(0, sizeof all, &all);
        throw;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

    const std::string a = std::to_string(allowed[0]), b = std::to_string(allowed[1]);
    const auto lists = thread_processor_lists(s->child().pid());
    // Counts threads whose list is exactly this one processor. A thread allowed on both has a list
    // such as "0-1" and is counted for neither.
    const auto pinned_to = [&](const std::string& cpu) {
        return std::count(lists.begin(), lists.end(), cpu);
    };
    // Two workers, one on each; the console's thread keeps both.
    EXPECT_EQ(pinned_to(a), 1) << ::testing::PrintToString(lists);
    EXPECT_EQ(pinned_to(b), 1) << ::testing::PrintToString(lists);
    // The kernel writes neighbours as a range and others with a comma, so processors 0 and 1
    // appear as "0-1" but 0 and 2 as "0,2". Both spellings are accepted.
    for (const auto& list : lists) {
        EXPECT_TRUE(list == a || list == b || list == a + "," + b || list == a + "-" + b)
            << "a thread beyond the process's processors: " << list;
    }
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_file_limits(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // The columns are padded with spaces, and a limit may be the word "unlimited", so each
        // value is taken as a run of non-blank characters and kept as text.
        if (std::regex_match(line, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+)\s+files\s*)")))
            return {m[1], m[2]};
    }
    // Two empty strings mean that the file or its row was not found. The caller must check for
    // this, since two empty values would compare as equal.
    return {};
}

TEST(Startup, LiftsTheSoftDescriptorLimitToTheHardOne) {
    rlimit inherited{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
    // The test lowers the soft limit to 256. With a hard limit no higher than that, there would be
    // no difference for the server to make up.
    if (inherited.rlim_max != RLIM_INFINITY && inherited.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves nothing to lift";

    // A login session's low soft limit, as the server inherits it.
    rlimit low = inherited;
    // Only the soft limit changes. An unprivileged process may raise it again up to the hard one,
    // whereas a lowered hard limit could not be restored.
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::optional<ServerProcess> s;
    try {
        s.emplace(ServerOptions{.config = R"({"seed":42,"world":""})"});
    } catch (...) {
        // The limit belongs to the whole test process, so it is put back on this path too before
        // the failure is passed on.
        setrlimit(RLIMIT_NOFILE, &inherited);
        throw;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);

    const auto [soft, hard] = open_file_limits(s->child().pid());
    ASSERT_FALSE(hard.empty()) << "no limits in /proc";
    // A server that left its inherited limit alone would show 256 here against a larger hard
    // value.
    EXPECT_EQ(soft, hard);
}

}  // namespace
}  // namespace tessaly::e2e
