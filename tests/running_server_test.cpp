// The operator's reload and status: what a reload applies to the running
// hub and what it leaves for a restart, and the status lines.
#include "server/running_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recording_outbox.hpp"
#include "server/console_commands.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
// The three UTF-8 bytes of an en dash, written as escapes so that the expected text does not
// depend on the encoding of the source.
const std::string dash = "\xE2\x80\x93";

// A whitelisted hub and a running server whose config file lies in a temporary directory. The hub
// is built with "ann" while the file says "Ann", and the tests join as "Ann", so names match
// without regard to letter case.
struct ReloadFixture : ::testing::Test {
    // The fixture's own address makes the name differ between fixtures alive at once in a process.
    // path is built from dir and so has to be declared after it.
    fs::path dir = fs::temp_directory_path() /
                   ("tessaly-reload-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::string path = (dir / "server-config.json").string();
    RunningServer running;
    Hub hub{{{"ann", "a"}}, false, 7};
    std::vector<double> periods;  // what the backups' timer was told

    void SetUp() override {
        fs::create_directories(dir);
        write(R"({"whitelist": {"Ann": "a"}, "seed": 7, "world": ""})");
        // Takes the messages of the first load, which no test looks at.
        std::ostringstream quiet;
        running.config_env = ConfigEnv{path, {}, {}};
        running.config = *load_config(running.config_env, quiet, quiet);
        // Set after the first load, so periods holds only what later reloads report.
        running.backup_period_changed = [this](double minutes) { periods.push_back(minutes); };
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // reload reads it. Opening it also drops the old content.
    void write(const std::string& text) { std::ofstream(path) << text; }
    // Runs the command without preparing it first, so a reload here reads the file while it runs.
    ConsoleReply run(std::string_view line) {
        return run_console_command(hub, parse_console_command(line),
                                   std::chrono::system_clock::now(), &running);
    }
    // Whether a join with that name and password is admitted (and then leaves again).
    bool admits(std::string name, std::string pass) {
        auto outbox = std::make_shared<testkit::RecordingOutbox>();
        auto pid = hub.on_join(client::Join{std::move(name), std::move(pass)}, outbox, "192.0.2.1");
        if (pid) hub.on_leave(*pid);
        return pid.has_value();
    }
};

TEST_F(ReloadFixture, AppliesTheWhitelistAndTheBackupsAndKeepsThePlayers) {
    auto ann = std::make_shared<testkit::RecordingOutbox>();
    ASSERT_TRUE(hub.on_join(client::Join{"Ann", "a"}, ann, "192.0.2.1"));
    ASSERT_FALSE(admits("Bob", "b"));

    // The empty world means that no backups are made, and the reply says so, yet the new period
    // and count are still taken over.
    write(R"({"whitelist": {"Bob": "b"}, "seed": 7, "world": "", "backup_every_minutes": 5,
              "backups_kept": 0})");
    const ConsoleReply reply = run("reload");
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(reply.lines,
              (Lines{"Config reloaded: " + path, "Mode: whitelist (1 players with password)",
                     "Backups: none, the world lives in memory only"}));
    EXPECT_TRUE(admits("Bob", "b"));
    EXPECT_FALSE(admits("Bob", "wrong"));
    EXPECT_FALSE(admits("Ann", "a")) << "no longer listed";
    EXPECT_EQ(hub.players().size(), 1u) << "Ann stays in the game";
    EXPECT_EQ(ann->disconnects(), 0u);
    EXPECT_EQ(running.config.backups_kept, 0u);
    EXPECT_EQ(periods, std::vector<double>{5});

    // The period is given again with the same value, so a second entry in periods would mean that
    // the timer was told without need.
    write(R"({"seed": 7, "world": "", "open": true, "backup_every_minutes": 5})");
    EXPECT_FALSE(run("reload").failed);
    EXPECT_TRUE(admits("Eve", ""));
    EXPECT_EQ(periods, std::vector<double>{5}) << "the timer is told only of a new period";
}

TEST_F(ReloadFixture, AFileThatCannotBeUsedChangesNothing) {
    const std::string nothing = " " + dash + " nothing changed";
    struct Case {
        const char* label;
        std::optional<std::string> text;  // nothing: no file
        std::string line;
    };
    const Case cases[] = {
        {"invalid", R"({"whitelist": {"Bob": "b"},})",
         "Not reloaded: " + path + " is not valid JSON (syntax error at line 1 column 28)" +
             nothing},
        {"a wrong type", R"({"whitelist": {"Bob": "b"}, "backups_kept": "2"})",
         "Not reloaded: " + path +
             ": \"backups_kept\" must be an integer from 0 (keep all) to 100000 at line 1 column "
             "45, "
             "but is \"2\"" +
             nothing},
        {"missing", std::nullopt, "Not reloaded: " + path + " does not exist" + nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.text)
            write(*c.text);
        else
            fs::remove(path);
        const ConsoleReply reply = run("reload");
        EXPECT_TRUE(reply.failed);
        EXPECT_EQ(reply.lines, Lines{c.line});
        EXPECT_TRUE(admits("Ann", "a"));
        EXPECT_FALSE(admits("Bob", "b"));
        EXPECT_EQ(running.config.backups_kept, 24u);
        EXPECT_FALSE(fs::exists(path) && !c.text) << "a reload writes no file";
    }
}

TEST_F(ReloadFixture, ThePreparedCommandAppliesTheFileAsReadBeforeTheLock) {
    write(R"({"whitelist": {"Bob": "b"}, "seed": 7, "world": ""})");
    ConsoleCommand command = parse_console_command("reload");
    // Reads the file into the command itself. The run below then has to use that copy, which is
    // why the later write naming Eve has no effect.
    prepare_console_command(command, &running);
    write(R"({"whitelist": {"Eve": "e"}, "seed": 7, "world": ""})");  // after the read
    EXPECT_FALSE(run_console_command(hub, command, {}, &running).failed);
    EXPECT_TRUE(admits("Bob", "b"));
    EXPECT_FALSE(admits("Eve", "e"));
}

TEST_F(ReloadFixture, StartUpKeysAreNamedAndLeftForARestart) {
    write(R"({"whitelist": {"Ann": "a"}, "seed": 8, "world": "w.json", "port": 9, "upnp": true})");
    const ConsoleReply reply = run("reload");
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(reply.lines.back(),
              "Changed, but only a restart applies it: port, seed, upnp, world");
    EXPECT_EQ(running.config.port, 8080);
    EXPECT_EQ(hub.world_path(), std::nullopt);

    ServerConfig drawn = running.config, other = running.config;
    drawn.seed_drawn = other.seed_drawn = true;
    other.seed = drawn.seed + 1;
    EXPECT_EQ(keys_needing_restart(drawn, other), Lines{}) << "two clock seeds are no change";
    other.trusted_proxies = {"10.0.0.0/8"};
    EXPECT_EQ(keys_needing_restart(drawn, other), Lines{"trusted_proxies"});
    other.compression = true;
    other.relay_batch_ms = 20;
    EXPECT_EQ(keys_needing_restart(drawn, other),
              (Lines{"trusted_proxies", "compression", "relay_batch_ms"}));
}

TEST(Status, LinesForARunningServer) {
    using namespace std::chrono;
    const auto now = system_clock::from_time_t(1797775387);  // 2026-12-20 14:03:07 UTC
    StatusFacts facts;
    facts.players = 2;
    facts.uptime = seconds(3725);
    facts.now = now;
    facts.resident_bytes = 15 * 1024 * 1024 + 300 * 1024;
    EXPECT_EQ(status_lines(facts),
              (Lines{"Players:     2 (no limit)", "Uptime:      1h 02m",
                     "World file:  none, the world lives in memory only (\"world\": \"\")",
                     "Memory:      15.3 MiB resident"}));

    facts.player_limit = 10;
    facts.world_path = "world.json";
    facts.world_bytes = 1536;
    facts.last_save = WrittenFile{"world.json", now - seconds(90), 1536};
    facts.last_backup = WrittenFile{"backups/world-2026-12-20-130307.json", now - hours(1), 1500};
    facts.backup_every_minutes = 60;
    facts.backups_kept = 24;
    facts.resident_bytes = std::nullopt;
    EXPECT_EQ(
        status_lines(facts),
        (Lines{"Players:     2 of 10", "Uptime:      1h 02m", "World file:  world.json, 1.5 KiB",
               "Last save:   2026-12-20 14:01:37 UTC (1m 30s ago)",
               "Last backup: backups/world-2026-12-20-130307.json, 2026-12-20 13:03:07 UTC (1h 00m "
               "ago)",
               "Backups:     every 60 minutes, the newest 24 kept", "Memory:      unknown"}));

    facts.world_bytes = std::nullopt;
    facts.last_save = facts.last_backup = std::nullopt;
    facts.backup_every_minutes = 0.05;
    facts.backups_kept = 0;
    const Lines lines = status_lines(facts);
    EXPECT_EQ(
        Lines(lines.begin() + 2, lines.end() - 1),
        (Lines{"World file:  world.json, not written yet", "Last save:   none since the start",
               "Last backup: none since the start", "Backups:     every 0.05 minutes, all kept"}));
}

TEST(Status, TextsOfSizesAndMemory) {
    EXPECT_EQ(size_text(0), "0 B");
    EXPECT_EQ(size_text(1023), "1023 B");
    EXPECT_EQ(size_text(1024), "1.0 KiB");
    EXPECT_EQ(size_text(5ull << 30), "5.0 GiB");
    // The second field counts resident pages: 3000 pages of 4096 bytes. The larger first field
    // must not be taken for it.
    EXPECT_EQ(resident_bytes_from_statm("12000 3000 500 1 0 2000 0\n", 4096), 3000u * 4096);
    EXPECT_EQ(resident_bytes_from_statm("", 4096), std::nullopt);
    EXPECT_EQ(resident_bytes_from_statm("12000 x", 4096), std::nullopt);
}

// The pointer to the running server is left at its default here, so both commands must report
// failure without using it.
TEST(Status, WithoutTheRunningServerReloadAndStatusFail) {
    Hub hub({}, true, 1);
    for (const char* line : {"status", "reload"}) {
        const auto reply = run_console_command(hub, parse_console_command(line), {});
        EXPECT_TRUE(reply.failed) << line;
    }
}

}  // namespace
}  // namespace tessaly
