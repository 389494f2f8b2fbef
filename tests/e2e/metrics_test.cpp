// GET /metrics from the real server, read by a real parser of the text
// exposition format (Debian's python3-prometheus-client), and checked
// against what the test did; with metrics off, the path is like any other.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "support/json_pick.hpp"
#include "support/os_tools.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace tessaly::e2e {
namespace {

// One line per family ("# NAME TYPE") and per sample ("NAME{K="V",...} VALUE",
// labels sorted), as the parser understood the page.
constexpr const char* parse_script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1], encoding="utf-8") as page:
    text = page.read()
for family in text_string_to_metric_families(text):
    print("# " + family.name + " " + family.type)
    for s in family.samples:
        labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";

// One parsed page. Sample keys always carry braces, so a sample without labels ends in {}. A
// counter thus shows up as tessaly_joins in types and as tessaly_joins_total{} in samples.
struct Scrape {
    std::map<std::string, std::string> types;  // family name (counters without _total) -> type
    std::map<std::string, double> samples;     // "name{labels}" -> value

    // A missing sample fails the test by name and yields NaN, which is equal to nothing, so the
    // caller's comparison fails too. Indexing the map would have supplied 0, which some checks
    // expect.
    double at(const std::string& key) const {
        const auto found = samples.find(key);
        if (found == samples.end()) {
            ADD_FAILURE() << "no sample " << key;
            return std::nan("");
        }
        return found->second;
    }
};

const std::string scrape_request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Fetches the page, stores it as a file and runs the Python parser on it, then reads the parser's
// output back into maps. It throws on failure because GoogleTest's fatal assertions cannot be used
// in a function that returns a value.
Scrape scrape(ServerProcess& server) {
    const auto reply = http_exchange(server.port(), scrape_request);
    if (!reply || reply->status != 200) throw std::runtime_error("no 200 for GET /metrics");
    EXPECT_EQ(reply->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // Lies in the server's own directory; a second scrape of the same server overwrites it.
    const std::filesystem::path page = server.dir()->path() / "scraped.txt";
    server.dir()->write("scraped.txt", reply->body);

    // After -c and the script, the next argument becomes sys.argv[1], the path that the script
    // opens.
    ChildProcess parser({.argv = {"/usr/bin/python3", "-c", parse_script, page.string()},
                         .cwd = server.dir()->path(),
                         .env = {}});
    const auto status = parser.wait_exit(30s);
    std::string errors;
    for (const auto& line : parser.lines(Stream::err)) errors += line + "\n";
    // A page the parser rejects and a missing Python module both end in a nonzero exit, so the
    // error text is passed on to tell them apart.
    if (!status || !status->exited || status->code != 0)
        throw std::runtime_error(
            "the parser refused the page, or is missing (Debian's "
            "python3-prometheus-client, which scripts/install-deps.sh --test "
            "installs):\n" +
            errors + reply->body);
    Scrape s;
    for (const auto& line : parser.lines(Stream::out)) {
        // The last space is the split point, since label values may contain spaces. In "#
        // tessaly_players gauge" it is at index 17, so the name is the 15 characters from index 2
        // and the type is what follows.
        const auto space = line.rfind(' ');
        if (line.starts_with("# ")) {
            s.types[line.substr(2, space - 2)] = line.substr(space + 1);
        } else {
            s.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
    }
    return s;
}

// Counts the entries of /proc/PID/fd. The directory is opened by the test process, so the reading
// adds nothing to the server's count.
std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// Wall-clock time, because it is compared with metrics given as Unix timestamps; a steady clock
// has another zero.
double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The world has a file name here so that the save command writes something and moves the save
// metrics. The whitelist makes each join need a password.
const std::string with_metrics =
    R"({"seed":7,"world":"world.json","metrics":true,"whitelist":{"Alice":"pw","Bob":"pw2"}})";

TEST(Metrics, CountersMoveWithWhatPlayersAndTheConsoleDid) {
    const double before_start = unix_now();
    ServerProcess server({.config = with_metrics, .pipe_stdin = true});
    // Taken before anyone joins: it shows the starting values and is the base for the tick
    // comparison later.
    const Scrape fresh = scrape(server);
    const double after_scrape = unix_now();
    const std::map<std::string, std::string> some_types = {
        {"tessaly_players", "gauge"},
        {"tessaly_player_limit", "gauge"},
        {"tessaly_joins", "counter"},
        {"tessaly_joins_denied", "counter"},
        {"tessaly_messages_received", "counter"},
        {"tessaly_sent_bytes", "counter"},
        {"tessaly_tick_duration_seconds", "histogram"},
        {"tessaly_snap_bytes", "gauge"},
        {"tessaly_world_save_duration_seconds", "histogram"},
        {"tessaly_world_last_save_timestamp_seconds", "gauge"},
        {"tessaly_connections_ended", "counter"},
        {"process_cpu_seconds", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"tessaly_build_info", "gauge"},
        {"process_start_time_seconds", "gauge"},
    };
    // The count check keeps at() from throwing on a missing family, so the remaining names are
    // still checked.
    for (const auto& [name, type] : some_types)
        EXPECT_EQ(fresh.types.count(name) ? fresh.types.at(name) : "(none)", type) << name;
    EXPECT_EQ(fresh.at("tessaly_players{}"), 0);
    // No limit is configured, and that is reported as 0.
    EXPECT_EQ(fresh.at("tessaly_player_limit{}"), 0);
    EXPECT_EQ(fresh.at("tessaly_joins_total{}"), 0);
    // 0 stands for no save so far.
    EXPECT_EQ(fresh.at("tessaly_world_last_save_timestamp_seconds{}"), 0);
    EXPECT_EQ(fresh.at(std::string("tessaly_build_info{version=\"") + TESSALY_VERSION + "\"}"), 1);
    // The machine's boot time is kept in whole seconds, so the start may read
    // up to a second early.
    const double started = fresh.at("process_start_time_seconds{}");
    // With before_start at 1000.7 the lowest accepted start is 999: rounded down to 1000, less the
    // one second.
    EXPECT_GE(started, std::floor(before_start) - 1);
    EXPECT_LE(started, after_scrape);

    WsClient alice(server.port());
    ASSERT_EQ(type_of(alice.join("Alice", "pw")), "welcome");
    // Five wrong passwords hold the sixth guess back.
    for (int guess = 0; guess < 6; ++guess) {
        // Each guess uses a new connection under the same name. The first five count as password
        // and the sixth as throttled in the table below.
        WsClient bob(server.port());
        EXPECT_EQ(type_of(bob.join("Bob", "wrong")), "deny");
    }
    {
        // Carol is not on the whitelist. ALICE is the same player as Alice in other letter case
        // and is refused because Alice is already in.
        WsClient carol(server.port()), again(server.port());
        EXPECT_EQ(type_of(carol.join("Carol", "pw")), "deny");
        EXPECT_EQ(type_of(again.join("ALICE", "pw")), "deny");
    }
    for (int i = 0; i < 3; ++i)
        alice.send(R"({"t":"pos","d":"over","x":)" + std::to_string(i) +
                   R"(,"y":64,"z":0,"yw":0,"pt":0})");
    alice.send(R"({"t":"chat","msg":"one"})");
    alice.send(R"({"t":"chat","msg":"two"})");
    alice.send(R"({"t":"set","d":"over","x":1,"y":2,"z":3,"id":4})");
    // An unknown type, which must move none of the per-type counts checked below.
    alice.send(R"({"t":"nonsense"})");
    // Messages on one connection arrive in order, so once this ping is answered the server has
    // also read what Alice sent before it.
    ASSERT_TRUE(alice.sync());  // one "ping"
    // Rounded down, so that a save time kept in whole seconds still passes the lower bound.
    const double before_save = std::floor(unix_now());
    ASSERT_TRUE(server.write_stdin("save\n"));
    // The scrape must not come before the save is done, or the save counters could still be 0.
    ASSERT_TRUE(server.wait_for_line(Stream::out, "World saved: world.json"))
        << server.transcript();
    ASSERT_TRUE(alice.next_of("snap"));

    const pid_t pid = server.child().pid();
    // CPU time only grows, so readings taken just before and just after the scrape enclose the
    // value on the page. The scrape must stay between the two.
    const auto cpu_before = cpu_seconds(pid);
    const Scrape played = scrape(server);
    const auto cpu_after = cpu_seconds(pid);
    const auto resident = resident_kib(pid);
    const std::size_t fds = open_descriptors(pid);
    EXPECT_EQ(played.at("tessaly_players{}"), 1);
    EXPECT_EQ(played.at("tessaly_joins_total{}"), 1);
    // The reasons add up to eight: one unknown name, five wrong passwords, one name in use and one
    // throttled guess.
    const std::map<std::string, double> denied = {{"whitelist", 1},    {"password", 5},
                                                  {"name_playing", 1}, {"throttled", 1},
                                                  {"banned", 0},       {"full", 0}};
    for (const auto& [reason, n] : denied)
        EXPECT_EQ(played.at("tessaly_joins_denied_total{reason=\"" + reason + "\"}"), n) << reason;
    // Refused joins count as received: one from Alice, six from Bob, one from Carol and one from
    // ALICE make nine.
    const std::map<std::string, double> received = {
        {"join", 9}, {"pos", 3},  {"set", 1},  {"chat", 2}, {"state", 0},
        {"hit", 0},  {"died", 0}, {"drop", 0}, {"take", 0}, {"ping", 1}};
    for (const auto& [type, n] : received)
        EXPECT_EQ(played.at("tessaly_messages_received_total{type=\"" + type + "\"}"), n) << type;

    // A welcome, eight denies, the chat lines, a pong and snaps at the least.
    const double sent = played.at("tessaly_messages_sent_total{}");
    // One welcome, eight denies, two chat lines, one pong and at least one snap make 13.
    EXPECT_GE(sent, 13);
    // A WebSocket frame has a head of at least two bytes, so the total must exceed two per
    // message.
    EXPECT_GT(played.at("tessaly_sent_bytes_total{}"), sent * 2);
    EXPECT_GT(played.at("tessaly_snap_bytes{}"), 20) << "a snap with Alice in it";

    const double ticks = played.at("tessaly_ticks_total{}");
    EXPECT_GT(ticks, fresh.at("tessaly_ticks_total{}"));
    const double tick_count = played.at("tessaly_tick_duration_seconds_count{}");
    // The two counts may differ by one, as the page can be made in the middle of a tick.
    EXPECT_LE(std::abs(tick_count - ticks), 1);
    // Histogram buckets are cumulative, so the +Inf bucket holds each observation and equals the
    // count.
    EXPECT_EQ(played.at("tessaly_tick_duration_seconds_bucket{le=\"+Inf\"}"), tick_count);
    EXPECT_GT(played.at("tessaly_tick_duration_seconds_sum{}"), 0);

    EXPECT_EQ(played.at("tessaly_world_saves_total{}"), 1);
    EXPECT_EQ(played.at("tessaly_world_save_failures_total{}"), 0);
    EXPECT_EQ(played.at("tessaly_world_save_duration_seconds_count{}"), 1);
    // This bucket counts saves of up to 10 seconds, so the one save must have taken no longer.
    EXPECT_EQ(played.at("tessaly_world_save_duration_seconds_bucket{le=\"10\"}"), 1);
    const double saved_at = played.at("tessaly_world_last_save_timestamp_seconds{}");
    EXPECT_GE(saved_at, before_save);
    EXPECT_LE(saved_at, unix_now() + 1);
    EXPECT_EQ(played.at("tessaly_connections_ended_total{cause=\"slow_reader\"}"), 0);
    EXPECT_EQ(played.at("tessaly_connections_ended_total{cause=\"dead_peer\"}"), 0);

    // Must come before the lines below, which read these optionals.
    ASSERT_TRUE(cpu_before && cpu_after && resident);
    const double cpu = played.at("process_cpu_seconds_total{}");
    EXPECT_GE(cpu, *cpu_before);
    EXPECT_LE(cpu, *cpu_after);
    // Memory moves between the two readings, so a quarter is allowed: at 40000 KiB, 10000 KiB
    // either way.
    EXPECT_NEAR(played.at("process_resident_memory_bytes{}"), static_cast<double>(*resident) * 1024,
                static_cast<double>(*resident) * 1024 / 4);
    // Alice's connection and the scrape's came and went around the reading.
    EXPECT_NEAR(played.at("process_open_fds{}"), static_cast<double>(fds), 2);

    // The status reply is still there beside the page.
    const auto status = http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, R"({"game":"Tessaly","players":1,"open":false})");
}

TEST(Metrics, OffTheyAreNotServedAndThePathGetsTheStatusReply) {
    // Metrics are off both when the setting is left out and when it is false.
    for (const std::string config :
         {R"({"seed":7,"world":""})", R"({"seed":7,"world":"","metrics":false})"}) {
        SCOPED_TRACE(config);
        ServerProcess server({.config = config});
        for (const std::string method : {"GET", "POST"}) {
            const auto reply = http_exchange(
                server.port(),
                method + " /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            const auto root = http_exchange(
                server.port(), method + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(reply && root);
            EXPECT_EQ(reply->status, 200u);
            EXPECT_EQ(reply->header("content-type"), "application/json");
            // Compared with a request for / on the same server, so that nothing in the headers or
            // body sets the path apart.
            EXPECT_EQ(reply->headers, root->headers);
            EXPECT_EQ(reply->body, root->body);
        }
    }
}

}  // namespace
}  // namespace tessaly::e2e
