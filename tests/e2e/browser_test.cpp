// A real browser as the client: headless chromium loads the fixture page,
// whose script joins the server with the browser's own WebSocket and writes
// its verdict into the page, which chromium then prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/os_tools.hpp"
#include "support/page_server.hpp"
#include "support/server_process.hpp"

#ifndef TESSALY_SOURCE_DIR
#error "TESSALY_SOURCE_DIR must name the source tree"
#endif

namespace tessaly::e2e {
namespace {

namespace fs = std::filesystem;

// Tries the directories of PATH in their order and returns the first path that access() reports as
// executable. An unset PATH counts as an empty one and finds nothing.
std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        // With no colon left, colon is npos: substr then takes the whole rest, and dirs becomes
        // empty below, which ends the loop. "/usr/bin:/bin" gives /usr/bin first, then /bin.
        fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
    }
    return std::nullopt;
}

// What headless chromium made of a page: the page as it stood when loaded.
struct BrowserRun {
    // Empty when chromium was not found or did not finish within the wait.
    std::optional<ExitStatus> status;
    std::string dom;
    std::string errors;
};

BrowserRun run_chromium(const std::string& url) {
    auto chromium = on_path("chromium");
    if (!chromium) {
        ADD_FAILURE() << "chromium is not on PATH: install the Debian package chromium "
                         "(scripts/install-deps.sh --test does)";
        return {};
    }
    TempDir profile;
    ChildSpec launch;
    launch.argv = {chromium->string(),
                   "--headless",
                   "--disable-gpu",
                   "--disable-quic",
                   "--no-first-run",
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--user-data-dir=" + profile.path().string()};
    if (::geteuid() == 0) launch.argv.push_back("--no-sandbox");  // chromium refuses root otherwise
    launch.argv.push_back("--dump-dom");
    launch.argv.push_back(url);
    launch.cwd = profile.path();
    launch.env["HOME"] = profile.path().string();
    ChildProcess browser(launch);

    BrowserRun run;
    run.status = browser.wait_exit(60s);
    for (const auto& line : browser.lines(Stream::out)) run.dom += line + "\n";
    for (const auto& line : browser.lines(Stream::err)) run.errors += line + "\n";
    return run;
}

// The path starts from the source tree named at compile time, not from the directory the test is
// run in.
std::string fixture(const std::string& name) {
    return (fs::path(TESSALY_SOURCE_DIR) / "tests/e2e/browser" / name).string();
}

// The browser offers permessage-deflate on every connection; the server
// agrees it only when "compression" is on.
void join_and_chat(const std::string& config, bool deflate) {
    ServerProcess server({.config = config});
    PageServer pages(fixture("fixture.html"), 20s);
    const auto run = run_chromium("http://127.0.0.1:" + std::to_string(pages.port()) +
                                  "/page.html?port=" + std::to_string(server.port()) +
                                  "&seed=4242&deflate=" + (deflate ? "1" : "0"));
    const auto& dom = run.dom;
    ASSERT_TRUE(run.status) << "chromium did not finish within 60 s\n" << dom << run.errors;
    EXPECT_TRUE(run.status->exited && run.status->code == 0) << run.errors;
    EXPECT_TRUE(pages.done()) << "the page never reported back\n" << dom << server.transcript();
    EXPECT_NE(dom.find("<title>PASS</title>"), std::string::npos) << dom << server.transcript();
    EXPECT_TRUE(server.wait_for_line(Stream::out, "[+] Player Browser \u2713 (0) connected", 0ms))
        << server.transcript();
}

TEST(Browser, JoinsAndChatsOverTheBrowsersOwnWebSocket) {
    join_and_chat(R"({"seed":4242,"world":""})", false);
}

TEST(Browser, JoinsAndChatsCompressed) {
    join_and_chat(R"({"seed":4242,"world":"","compression":true})", true);
}

}  // namespace
}  // namespace tessaly::e2e
