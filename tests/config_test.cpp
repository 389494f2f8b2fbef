/*
 * Pins how the server settles its configuration: JSON text becomes either a FileConfig or a fault
 * with its line and column, and loading combines that with the environment into a ServerConfig or
 * refuses the start. The loading tests write a file into a TempDir, call load, and compare the
 * Loaded it returns: the settings, the refusal and both console streams, often to the exact byte.
 * The parsing tests need no file and compare one text per table row. The working directory, the
 * umask and the environment, which some tests change, belong to the whole process, so tests
 * sharing a process must run one after another.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/seed_json.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string dash = "\xE2\x80\x93";  // the EN DASH of the console lines
// Begins with a space because it is appended straight to the path of the new file. The whole line
// goes to the output stream, not the error stream, since creating the file is no warning.
const std::string created_tail =
    " created " + dash + " set whitelist/passwords, seed, port, and UPnP there\n";
// Sits between a fault and its remedy, with start_again closing the line: "(Permission denied)" +
// not_started + "let the server's user read it" + start_again. Only refused starts carry it.
const std::string not_started = " " + dash + " the server does not start; ";
const std::string start_again = ", then start it again\n";
// The remedy for text that is not JSON at all. A well-formed file with an unusable value gets a
// shorter one, because a hint about syntax would send the host looking in the wrong place.
const std::string correct_it =
    "correct it (strict JSON: no comments, no trailing commas, no byte-order mark) or delete it to "
    "have the defaults written";

// A fresh directory per use, removed with everything in it afterwards.
class TempDir {
public:
    // The name joins the process id, the test's name and a counter, so parallel processes, and
    // several directories within one test, do not collide. It asks GoogleTest for the running
    // test, which is null outside one, so build a TempDir only inside a test body.
    TempDir() {
        static std::atomic<int> counter{0};
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() / ("tessaly-config-" + std::to_string(::getpid()) + "-" +
                                             test->name() + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    // A copy would name the same directory, and whichever was destroyed first would delete it from
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Gives the owner all permissions back first, because a test may have taken the write bit from
    // the directory, and then its entries could not be removed. Both calls take an error_code, so
    // a failed cleanup is ignored instead of throwing out of a destructor.
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Returns a string, not a path, so the result can be joined into an expected message and
    // passed to load as it is.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Runs the body with the working directory moved, for relative paths.
class InDirectory {
public:
    // The old directory is saved in the initializer, before the body moves away from it. When the
    // target is a TempDir, declare that first: locals are destroyed in reverse order, so the
    // process leaves the directory before it is deleted.
    explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) {
        fs::current_path(dir);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;
    ~InDirectory() { fs::current_path(saved_); }

private:
    fs::path saved_;
};

// Binary mode keeps the bytes as given, which the tests of byte-order marks and UTF-16 text rely
// on. An ASSERT leaves only the function it stands in, so after a failed write the calling test is
// marked failed but still runs on.
void write_file(const std::string& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    ASSERT_TRUE(file.good()) << path;
}

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a
// comparison with non-empty text also proves that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The result of one start, taken apart so that a test can check the settings and the console text
// side by side.
struct Loaded {
    ServerConfig config;   // what the server runs with, when it starts
    bool refused = false;  // the server must not start
    // Kept apart because the stream is part of what is tested: "created" and "loaded" lines belong
    // in out, warnings in err.
    std::string out, err;
};

// Runs one start with the two variables given directly, so the real environment of the test
// process plays no part. The third member of ConfigEnv, the control socket, stays unset.
Loaded load(std::optional<std::string> config_path,
            std::optional<std::string> port = std::nullopt) {
    std::ostringstream out, err;
    auto config = load_config(ConfigEnv{std::move(config_path), std::move(port), {}}, out, err);
    // After a refusal, config holds a plain ServerConfig{} and not settings from the file, so
    // check refused before reading anything into it. The streams are read last, when load_config
    // has written all it will.
    return {config.value_or(ServerConfig{}), !config, out.str(), err.str()};
}

// What every start without usable settings runs with.
void expect_defaults(const ServerConfig& config, const std::string& config_dir) {
    // The seed is left out on purpose: without one in the file it is drawn from the clock and
    // differs from run to run.
    EXPECT_TRUE(config.open);
    EXPECT_TRUE(config.whitelist.empty());
    EXPECT_EQ(config.port, 8080);
    EXPECT_FALSE(config.upnp);
    EXPECT_FALSE(config.metrics);
    // An empty config_dir gives the bare "world.json", since joining onto an empty path adds no
    // separator. That is the case of a configuration file in the working directory.
    EXPECT_EQ(config.world_path, fs::path(config_dir) / "world.json");
}

// For texts that must parse. If one does not, the test is marked failed and gets an empty node, so
// the other rows of its table still run.
JsonNode json(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(std::holds_alternative<JsonNode>(parsed)) << text;
    if (auto* node = std::get_if<JsonNode>(&parsed)) return *node;
    return {};
}

// The whole text is compared, spaces and final newline included, because hosts edit this file by
// hand and a first start writes exactly these bytes.
TEST(DefaultConfigText, ByteForByte) {
    EXPECT_EQ(default_config_text(1337),
              "{\n"
              "  \"port\": 8080,\n"
              "  \"seed\": 1337,\n"
              "  \"open\": true,\n"
              "  \"upnp\": false,\n"
              "  \"world\": \"world.json\",\n"
              "  \"whitelist\": {}\n"
              "}\n");
    // The largest seed shows that it is printed as unsigned; as a signed 32-bit number it would
    // come out as -1. Searching with the line breaks and the comma around it pins the complete
    // line, not just the digits.
    EXPECT_NE(default_config_text(4294967295).find("\n  \"seed\": 4294967295,\n"),
              std::string::npos);
    EXPECT_NE(default_config_text(0).find("\n  \"seed\": 0,\n"), std::string::npos);
}

// A JSON integer from 0 up to 2^64 - 1 keeps its low 32 bits, so 4294967298 gives 2. A string of
// digits with at most one leading plus is read as a number if it fits 32 bits. Any other string is
// hashed, each step being hash * 31 + code point modulo 2^32: "abc" gives (97 * 31 + 98) * 31 + 99
// = 96354. Negative numbers, fractions, exponents and other JSON types give nothing.
TEST(SeedFromJson, Table) {
    struct Case {
        const char* json;
        std::optional<std::uint32_t> seed;
    };
    const Case cases[] = {
        {"42", 42},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"4294967298", 2},
        {"18446744073709551615", 4294967295u},
        {"\"42\"", 42},
        {"\"+42\"", 42},
        {"\"007\"", 7},
        {"\"\"", 0},
        {"\"4294967295\"", 4294967295u},
        {"\"4294967296\"", 3632702254u},  // past the range: hashed as text
        {"\"abc\"", 96354},
        {"\"hello\"", 99162322},
        {"\"polygenelubricants\"", 2147483648u},  // wraps at 2^32
        {"\"+\"", 43},
        {"\"-\"", 45},
        {"\"++7\"", 42711},
        {"\" 7\"", 1047},
        {"\"-7\"", 1450},
        {"\"7.0\"", 54329},
        {"\"\\u00e9\"", 233},            // code points, not bytes
        {"\"\\ud83d\\ude00\"", 128512},  // one code point beyond the BMP
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"2.5", std::nullopt},
        {"5.0", std::nullopt},
        {"1e3", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{\"seed\":1}", std::nullopt},
    };
    for (const Case& c : cases) {
        // The row's JSON goes through the real reader first, so spellings such as -0, 5.0 and 1e3
        // reach seed_from_json the way a file would deliver them.
        EXPECT_EQ(seed_from_json(json(c.json)), c.seed) << c.json;
    }
}

// The seed is the low 32 bits of the whole seconds, exclusive-or the nanoseconds within the
// second: 5 s and 3 ns give 5 ^ 3 = 6. A clock set before 1970 gives the fixed seed 1337, whether
// it is off by one nanosecond or by a day.
TEST(ClockSeed, SecondsExclusiveOrNanoseconds) {
    using namespace std::chrono;
    using time_point = system_clock::time_point;
    struct Case {
        nanoseconds since_epoch;
        std::uint32_t seed;
    };
    const Case cases[] = {
        {nanoseconds(0), 0},
        {seconds(5) + nanoseconds(3), 5 ^ 3},
        {seconds(1'700'000'000) + nanoseconds(999'999'999), 1'700'000'000u ^ 999'999'999u},
        {seconds(4294967296LL + 1), 1},  // seconds wrap at 2^32
        {nanoseconds(-1), 1337},
        {-seconds(86400), 1337},
    };
    for (const Case& c : cases) {
        // The clock's own tick need not be a nanosecond, and a conversion that could lose digits
        // does not happen implicitly, so the cast is spelled out.
        EXPECT_EQ(clock_seed_at(time_point(duration_cast<system_clock::duration>(c.since_epoch))),
                  c.seed)
            << c.since_epoch.count();
    }
}

// One accepted text and what parsing must leave in each field. An empty optional means that the
// file did not settle the key, which is different from settling it to false, 0 or an empty map.
struct FileCase {
    const char* text;
    std::optional<std::uint16_t> port;
    // Only whether a seed was given. Parsing takes any value but null here, even [1, {"a": 2}],
    // and leaves its meaning to seed_from_json.
    bool seed;
    std::optional<bool> open, upnp;
    std::optional<std::string> world;
    std::optional<std::map<std::string, std::string>> whitelist;
    // The last two members have initializers, so rows that are not about them can end early.
    std::optional<bool> log_time{};
    std::optional<bool> metrics{};
};

TEST(ParseFileConfig, AcceptsTheSixKeysAndIgnoresTheRest) {
    using W = std::map<std::string, std::string>;
    const FileCase cases[] = {
        {"{}", {}, false, {}, {}, {}, {}},
        {R"({"port": 7000, "seed": "x", "open": false, "upnp": true, "world": "w.json",
             "whitelist": {"Bob": "pw"}})",
         7000, true, false, true, "w.json", W{{"Bob", "pw"}}},
        {R"({"port": null, "seed": null, "open": null, "upnp": null, "world": null, "whitelist": null})",
         {},
         false,
         {},
         {},
         {},
         {}},
        {R"({"// note": "edit me", "Port": "x", "ports": [], "port": 1})",
         1,
         false,
         {},
         {},
         {},
         {}},
        {R"({"whitelist": {"bob": "1", "bob": "2", "Bob": "3"}})",
         {},
         false,
         {},
         {},
         {},
         W{{"bob", "2"}, {"Bob", "3"}}},
        {R"({"whitelist": {}})", {}, false, {}, {}, {}, W{}},
        {" \n{\"port\": 0}\r\n\t ", 0, false, {}, {}, {}, {}},
        {R"({"port": 65535})", 65535, false, {}, {}, {}, {}},
        {R"({"port": -0})", 0, false, {}, {}, {}, {}},
        {R"({"seed": [1, {"a": 2}]})", {}, true, {}, {}, {}, {}},
        {R"({"\u0070ort": 5, "world": ""})", 5, false, {}, {}, "", {}},
        {R"({"log_time": true})", {}, false, {}, {}, {}, {}, true},
        {R"({"log_time": false, "upnp": true})", {}, false, {}, true, {}, {}, false},
        {R"({"log_time": null})", {}, false, {}, {}, {}, {}, {}},
        {R"({"metrics": true})", {}, false, {}, {}, {}, {}, {}, true},
        {R"({"metrics": false, "upnp": true})", {}, false, {}, true, {}, {}, {}, false},
        {R"({"metrics": null})", {}, false, {}, {}, {}, {}, {}, {}},
    };
    for (const FileCase& c : cases) {
        auto parsed = parse_file_config(c.text);
        const FileConfig* file = std::get_if<FileConfig>(&parsed);
        // The message is built only when the assertion fails. That matters, because std::get for
        // the fault would throw while parsed holds a FileConfig.
        ASSERT_NE(file, nullptr) << c.text << ": " << std::get<std::string>(parsed);
        EXPECT_EQ(file->port, c.port) << c.text;
        EXPECT_EQ(file->seed.has_value(), c.seed) << c.text;
        EXPECT_EQ(file->open, c.open) << c.text;
        EXPECT_EQ(file->upnp, c.upnp) << c.text;
        EXPECT_EQ(file->world, c.world) << c.text;
        EXPECT_EQ(file->whitelist, c.whitelist) << c.text;
        EXPECT_EQ(file->log_time, c.log_time) << c.text;
        EXPECT_EQ(file->metrics, c.metrics) << c.text;
    }
}

// Parsing stops at the first fault in file order and describes it without quoting the value;
// loading adds the "but is" part. A bad value is placed where it starts, a repeated key where its
// second occurrence starts.
TEST(ParseFileConfig, FaultsNameTheKeyAndItsPlace) {
    struct Case {
        std::string text;
        std::string fault;
    };
    // Columns count from 1: the brace is column 1, "port" with its quotes fills 2 to 7, then come
    // the colon and a space, and the value starts at 10.
    const std::string port_range =
        "\"port\" must be an integer from 0 to 65535 at line 1 column 10";
    // This range and the next are kept without a place, because the key's length moves the column;
    // each row adds its own.
    const std::string minutes_range =
        "\"backup_every_minutes\" must be 0 (off) or a number of minutes from 0.01 to 525600";
    const std::string kept_range =
        "\"backups_kept\" must be an integer from 0 (keep all) to 100000";
    // An integer key goes by spelling as well as value, so 8080.0 and 8e3 are refused as ports. A
    // repeated key is a fault even when the first was null or both values agree, but a "seed"
    // nested inside another object does not count as a repeat.
    const Case cases[] = {
        {R"({"port": "8080"})", port_range},
        {R"({"port": 70000})", port_range},
        {R"({"port": -1})", port_range},
        {R"({"port": 8080.0})", port_range},
        {R"({"port": 8e3})", port_range},
        {R"({"port": 18446744073709551615})", port_range},
        {R"({"port": true})", port_range},
        {R"({"open": "yes"})", "\"open\" must be true or false at line 1 column 10"},
        {R"({"upnp": 1})", "\"upnp\" must be true or false at line 1 column 10"},
        {R"({"log_time": "yes"})", "\"log_time\" must be true or false at line 1 column 14"},
        {R"({"log_time": true, "log_time": true})", "\"log_time\" given twice at line 1 column 20"},
        {R"({"metrics": "on"})", "\"metrics\" must be true or false at line 1 column 13"},
        {R"({"metrics": true, "metrics": true})", "\"metrics\" given twice at line 1 column 19"},
        {R"({"world": 5})", "\"world\" must be a string at line 1 column 11"},
        {R"({"whitelist": []})", "\"whitelist\" must be an object at line 1 column 15"},
        {R"({"whitelist": {"a": null}})",
         "\"whitelist\" passwords must be strings at line 1 column 21"},
        {"{\n  \"whitelist\": {\n    \"a\": \"x\",\n    \"b\": 5\n  }\n}",
         "\"whitelist\" passwords must be strings at line 4 column 10"},
        {R"({"port": 1, "port": 1})", "\"port\" given twice at line 1 column 13"},
        {R"({"seed": null, "x": {"seed": 1}, "seed": 1})",
         "\"seed\" given twice at line 1 column 34"},
        {R"({"whitelist": {}, "whitelist": {}})", "\"whitelist\" given twice at line 1 column 19"},
        {R"({"port": "x", "open": 1})", port_range},  // the first fault in the file
        {R"({"backup_every_minutes": -1})", minutes_range + " at line 1 column 26"},
        {R"({"backup_every_minutes": 0.001})", minutes_range + " at line 1 column 26"},
        {R"({"backup_every_minutes": 525601})", minutes_range + " at line 1 column 26"},
        {R"({"backup_every_minutes": "60"})", minutes_range + " at line 1 column 26"},
        {R"({"backups_kept": 2.5})", kept_range + " at line 1 column 18"},
        {R"({"backups_kept": -1})", kept_range + " at line 1 column 18"},
        {R"({"backups_kept": 100001})", kept_range + " at line 1 column 18"},
        {R"({"backups_kept": 1, "backups_kept": 2})",
         "\"backups_kept\" given twice at line 1 column 21"},
        {"[]", "the file must hold one JSON object at line 1 column 1"},
        {"\n 42", "the file must hold one JSON object at line 2 column 2"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_file_config(c.text);
        const std::string* fault = std::get_if<std::string>(&parsed);
        ASSERT_NE(fault, nullptr) << c.text;
        EXPECT_EQ(*fault, c.fault) << c.text;
    }
}

// Each accepted text settles `field` as given; each refused one gets `fault`.
template <class T>
void expect_key_rule(std::optional<T> FileConfig::*field,
                     std::initializer_list<std::pair<std::string, std::optional<T>>> accepted,
                     std::initializer_list<const char*> refused, const std::string& fault) {
    // The accepted texts go first. An ASSERT that fails in either loop returns from this helper
    // and skips the rest of the call, while the calling test continues with its next statement.
    for (const auto& [text, value] : accepted) {
        auto parsed = parse_file_config(text);
        const FileConfig* file = std::get_if<FileConfig>(&parsed);
        ASSERT_NE(file, nullptr) << text << ": " << std::get<std::string>(parsed);
        // The field arrives as a pointer to member, which lets one loop check any optional
        // setting. A std::nullopt in the table means that the text is valid but leaves the setting
        // alone.
        EXPECT_EQ((*file).*field, value) << text;
    }
    // All refused texts of a call share one message including its column, so in each of them the
    // bad value has to start at the same place.
    for (const char* text : refused) {
        auto parsed = parse_file_config(text);
        const std::string* got = std::get_if<std::string>(&parsed);
        ASSERT_NE(got, nullptr) << text;
        EXPECT_EQ(*got, fault) << text;
    }
}

TEST(ParseFileConfig, TrustedProxiesAreAListOfAddressesOrNetworks) {
    using L = std::vector<std::string>;
    expect_key_rule<L>(
        &FileConfig::trusted_proxies,
        {
            {R"({"trusted_proxies": []})", L{}},
            {R"({"trusted_proxies": ["127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"]})",
             L{"127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8"}},
            {R"({"trusted_proxies": null})", std::nullopt},
        },
        {R"({"trusted_proxies": "127.0.0.1"})", R"({"trusted_proxies": {}})",
         R"({"trusted_proxies": [5]})", R"({"trusted_proxies": [null]})",
         R"({"trusted_proxies": ["localhost"]})", R"({"trusted_proxies": ["::1", "10.0.0.0/33"]})"},
        "\"trusted_proxies\" must be a list of IP addresses or networks at line 1 column 21");
}

// Unlike a seed, a number past 2^32 - 1 is refused here instead of wrapped, since 4294967296 would
// otherwise turn into 0, which means no limit. -0 is refused too, although "port" takes it as 0,
// and so is 1e1 despite being a whole number.
TEST(ParseFileConfig, MaxPlayersIsAWholeNumber) {
    expect_key_rule<std::uint32_t>(
        &FileConfig::max_players,
        {
            {R"({"max_players": 0})", 0u},
            {R"({"max_players": 20})", 20u},
            {R"({"max_players": 4294967295})", 4294967295u},
            {R"({"max_players": null})", std::nullopt},
            {"{}", std::nullopt},
        },
        {R"({"max_players": -1})", R"({"max_players": -0})", R"({"max_players": 2.5})",
         R"({"max_players": 1e1})", R"({"max_players": 4294967296})", R"({"max_players": "8"})",
         R"({"max_players": true})", R"({"max_players": [8]})"},
        "\"max_players\" must be a whole number from 0 (no limit) to 4294967295 "
        "at line 1 column 17");
}

// Zero is below the range and does not mean "no limit" for this key, so both ends, 16 and 1048576,
// are tested together with their neighbours outside.
TEST(ParseFileConfig, PartialMessagesMibIsAWholeNumberOfMibFrom16) {
    expect_key_rule<std::uint32_t>(
        &FileConfig::partial_messages_mib,
        {
            {R"({"partial_messages_mib": 16})", 16u},
            {R"({"partial_messages_mib": 256})", 256u},
            {R"({"partial_messages_mib": 1048576})", 1048576u},
            {R"({"partial_messages_mib": null})", std::nullopt},
        },
        {R"({"partial_messages_mib": 15})", R"({"partial_messages_mib": 0})",
         R"({"partial_messages_mib": 1048577})", R"({"partial_messages_mib": 64.5})",
         R"({"partial_messages_mib": "64"})"},
        "\"partial_messages_mib\" must be a whole number from 16 to 1048576 at line 1 column 26");
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    // An untouched key gives 64 after loading although parsing leaves the field empty: defaults
    // are filled in when the settings are settled, not when the text is read.
    EXPECT_EQ(load(path).config.partial_messages_mib, 64u);
    write_file(path, R"({"partial_messages_mib": 32})");
    EXPECT_EQ(load(path).config.partial_messages_mib, 32u);
}

TEST(ParseFileConfig, TheBudgetsPerAddressAndOfTheStatesAreWholeNumbersInTheirRanges) {
    // Column 1 + the key's quoted length + 2 is where each value starts.
    expect_key_rule<std::uint32_t>(
        &FileConfig::max_players_per_address,
        {{R"({"max_players_per_address": 0})", 0u}, {R"({"max_players_per_address": 4})", 4u}},
        {R"({"max_players_per_address": -1})", R"({"max_players_per_address": 1.5})"},
        "\"max_players_per_address\" must be a whole number from 0 (no limit) to 4294967295 "
        "at line 1 column 29");
    expect_key_rule<std::uint32_t>(
        &FileConfig::new_names_per_address,
        {{R"({"new_names_per_address": 0})", 0u}, {R"({"new_names_per_address": 50})", 50u}},
        {R"({"new_names_per_address": "20"})", R"({"new_names_per_address": 4294967296})"},
        "\"new_names_per_address\" must be a whole number from 0 (no limit) to 4294967295 "
        "at line 1 column 27");
    // Zero is refused because this key has no "no limit" meaning, in contrast to the two counts
    // per address above it.
    expect_key_rule<std::uint32_t>(
        &FileConfig::address_rate_factor,
        {{R"({"address_rate_factor": 1})", 1u},
         {R"({"address_rate_factor": 1000})", 1000u},
         {R"({"address_rate_factor": null})", std::nullopt}},
        {R"({"address_rate_factor": 0})", R"({"address_rate_factor": 1001})",
         R"({"address_rate_factor": 2.5})"},
        "\"address_rate_factor\" must be a whole number from 1 to 1000 at line 1 column 25");
    expect_key_rule<std::uint32_t>(
        &FileConfig::states_max_mib,
        {{R"({"states_max_mib": 1})", 1u}, {R"({"states_max_mib": 1048576})", 1048576u}},
        {R"({"states_max_mib": 0})", R"({"states_max_mib": 1048577})",
         R"({"states_max_mib": [64]})"},
        "\"states_max_mib\" must be a whole number of MiB from 1 to 1048576 at line 1 column 20");
}

TEST(LoadConfig, TheBudgetsHaveTheirDefaultsUnlessTheFileSetsThem) {
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    // Held as one copy, so all four defaults come from the same start.
    const ServerConfig defaults = load(path).config;
    EXPECT_EQ(defaults.max_players_per_address, 0u);
    EXPECT_EQ(defaults.new_names_per_address, 20u);
    EXPECT_EQ(defaults.address_rate_factor, 10u);
    EXPECT_EQ(defaults.states_max_mib, 64u);
    // Zero for new_names_per_address is chosen on purpose: it must replace the default of 20,
    // which shows that a 0 in the file is not mistaken for an absent key.
    write_file(path, R"({"max_players_per_address": 3, "new_names_per_address": 0,
                         "address_rate_factor": 30, "states_max_mib": 256})");
    const ServerConfig set = load(path).config;
    EXPECT_EQ(set.max_players_per_address, 3u);
    EXPECT_EQ(set.new_names_per_address, 0u);
    EXPECT_EQ(set.address_rate_factor, 30u);
    EXPECT_EQ(set.states_max_mib, 256u);
}

// Only the JSON literals true and false count; 1 and "true" are refused rather than converted, so
// a quoted "false" cannot end up meaning true.
TEST(ParseFileConfig, CompressionIsAFlag) {
    expect_key_rule<bool>(
        &FileConfig::compression,
        {
            {R"({"compression": true})", true},
            {R"({"compression": false})", false},
            {R"({"compression": null})", std::nullopt},
            {"{}", std::nullopt},
        },
        {R"({"compression": 1})", R"({"compression": "true"})", R"({"compression": [true]})"},
        "\"compression\" must be true or false at line 1 column 17");
}

// Zero is accepted and means off, and 1000 is the last accepted value. A quoted or fractional
// number is a fault, not something to convert or round.
TEST(ParseFileConfig, RelayBatchIsWholeMillisecondsUpToASecond) {
    expect_key_rule<std::uint32_t>(
        &FileConfig::relay_batch_ms,
        {
            {R"({"relay_batch_ms": 0})", 0u},
            {R"({"relay_batch_ms": 50})", 50u},
            {R"({"relay_batch_ms": 1000})", 1000u},
            {R"({"relay_batch_ms": null})", std::nullopt},
            {"{}", std::nullopt},
        },
        {R"({"relay_batch_ms": 1001})", R"({"relay_batch_ms": -1})", R"({"relay_batch_ms": 2.5})",
         R"({"relay_batch_ms": "20"})", R"({"relay_batch_ms": true})"},
        "\"relay_batch_ms\" must be a whole number of milliseconds from 0 (off) to 1000 "
        "at line 1 column 20");
}

TEST(LoadConfig, CompressionAndBatchingAreOffUnlessTheFileSetsThem) {
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    EXPECT_FALSE(load(path).config.compression);
    EXPECT_EQ(load(path).config.relay_batch_ms, 0u);
    // Writing again replaces the file's whole content, and each load reads it afresh, so one
    // directory can serve both halves of the test.
    write_file(path, R"({"compression": true, "relay_batch_ms": 20})");
    EXPECT_TRUE(load(path).config.compression);
    EXPECT_EQ(load(path).config.relay_batch_ms, 20u);
}

TEST(LoadConfig, MaxPlayersIsNoLimitUnlessTheFileSetsOne) {
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    EXPECT_EQ(load(path).config.max_players, 0u);
    write_file(path, R"({"max_players": 12})");
    EXPECT_EQ(load(path).config.max_players, 12u);
    // The rest of this file is fine, yet one value out of range refuses the start: a bad key is
    // not dropped in favour of its default.
    write_file(path, R"({"max_players": -3, "whitelist": {"Ann": "pw"}})");
    EXPECT_TRUE(load(path).refused) << "invalid like any bad key";
}

TEST(LoadConfig, TrustedProxiesAreTheLoopbackAddressesUnlessTheFileNamesThem) {
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    EXPECT_EQ(load(path).config.trusted_proxies, (std::vector<std::string>{"127.0.0.0/8", "::1"}));
    write_file(path, R"({"trusted_proxies": ["192.168.1.2"]})");
    EXPECT_EQ(load(path).config.trusted_proxies, std::vector<std::string>{"192.168.1.2"});
    write_file(path, R"({"trusted_proxies": []})");
    EXPECT_TRUE(load(path).config.trusted_proxies.empty());
}

// Only the place is compared, as the wording belongs to the JSON reader. A fault points at the
// first character that cannot stand: in {"port": 1,} that is the closing brace at column 12, and
// for the cut literal tru it is the t where it begins.
TEST(ParseFileConfig, ReaderFaultsCarryTheirPlace) {
    struct Case {
        std::string text;
        std::string place;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "line 1 column 1"},  // a byte-order mark is not JSON
        {"{\"port\": 1,}", "line 1 column 12"},
        {"{\n  \"open\": tru\n}", "line 2 column 11"},
        {"", "line 1 column 1"},
        {"{\"a\": 1} // note", "line 1 column 10"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_file_config(c.text);
        const std::string* fault = std::get_if<std::string>(&parsed);
        ASSERT_NE(fault, nullptr) << c.text;
        EXPECT_NE(fault->find(c.place), std::string::npos) << c.text << " gave: " << *fault;
    }
}

TEST(LoadConfig, FirstStartWritesTheDefaultsAndTheNextStartReadsThem) {
    // Unset and not UTF-8 both mean the default name in the working directory.
    for (const auto& config_path :
         {std::optional<std::string>{}, std::optional<std::string>{"\xFF.json"}}) {
        // Each spelling of the path gets an empty directory of its own; in a shared one the second
        // round would find the file from the first and not be a first start.
        TempDir dir;
        InDirectory in(dir.path());

        const Loaded first = load(config_path);
        EXPECT_EQ(first.out, "server-config.json" + created_tail);
        EXPECT_EQ(first.err, "");
        // The path is a bare name, so the world's path has no directory in front of it either.
        expect_defaults(first.config, "");
        // The seed in use must be the one written to the file. If it were drawn again for either
        // of them, the next start would run with another seed.
        EXPECT_EQ(read_file("server-config.json"), default_config_text(first.config.seed));
        EXPECT_EQ(fs::status("server-config.json").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);

        // The second start must read and not write: it reports "loaded", takes the stored seed,
        // and leaves the text byte for byte as it was.
        const Loaded second = load(config_path);
        EXPECT_EQ(second.out, "Config loaded: server-config.json\n");
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.config.seed, first.config.seed);
        EXPECT_EQ(read_file("server-config.json"), default_config_text(first.config.seed));
    }
}

TEST(LoadConfig, NewFileIsPrivateWhateverTheUmask) {
    // Made before the umask changes, because a directory created under 0277 would lack the owner's
    // write bit and nothing could be created in it.
    TempDir dir;
    const mode_t saved = ::umask(0277);  // would drop the owner's write bit
    // The umask applies to the whole process, so only this call runs under it. A file created with
    // 0600 alone would end up as 0600 & ~0277 = 0400, which is why the expected 0600 shows that
    // the mode does not depend on the umask.
    const Loaded loaded = load(dir / "server-config.json");
    ::umask(saved);
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(fs::status(dir / "server-config.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// Failing to write the first file is only a warning: nothing the host wrote is being passed over,
// so the defaults are what would have run anyway. Contrast the tests below, where a file that
// exists but cannot be used stops the start.
TEST(LoadConfig, CreateFailureRunsWithTheDefaultText) {
    struct Case {
        const char* name;
        std::string reason;
    };
    const Case cases[] = {
        {"missing/server.json", "No such file or directory"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / c.name;
        const Loaded loaded = load(path);
        EXPECT_EQ(loaded.out, "") << c.name;
        EXPECT_EQ(loaded.err, "WARNING: Could not create " + path + " (" + c.reason + ")\n");
        // The world still belongs beside the configured path, even though that directory does not
        // exist.
        expect_defaults(loaded.config, fs::path(path).parent_path().string());
        EXPECT_FALSE(fs::exists(dir / "target.json")) << c.name;
        // Creating the configuration file does not create its parent directories, so a mistyped
        // path leaves nothing behind.
        EXPECT_FALSE(fs::exists(dir / "missing")) << c.name;
    }
}

// Root passes permission checks, so the create would succeed there and the test is skipped. The
// write bit taken away here is put back by TempDir's destructor.
TEST(LoadConfig, CreateFailureInAReadOnlyDirectory) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from writing";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string path = dir / "server-config.json";
    const Loaded loaded = load(path);
    EXPECT_EQ(loaded.err, "WARNING: Could not create " + path + " (Permission denied)\n");
    expect_defaults(loaded.config, dir.path().string());
}

// Whatever stands at the path, if it cannot be read as text, is left untouched and the start is
// refused. The remedy depends on the cause: put a proper file there, save it as UTF-8, or mend the
// link.
TEST(LoadConfig, UnreadableFileIsLeftAloneAndStopsTheStart) {
    // The s suffix keeps the zero bytes, as the literal carries its length; built from a plain C
    // string, the text would end at the first one.
    const std::string utf16 = "\xFF\xFE{\0\"\0o\0p\0e\0n\0\"\0:\0f\0a\0l\0s\0e\0}\0"s;
    const std::string elsewhere = "put a JSON file there or set CONFIG_PATH to one";
    const std::string as_utf8 = "save it as UTF-8 text";
    struct Case {
        const char* what;
        std::string name;
        std::string reason;
        std::string remedy;
    };
    const Case cases[] = {
        {"directory", "conf.d", "Is a directory", elsewhere},
        {"UTF-16 text", "utf16.json", "UTF-16 text at line 1 column 1", as_utf8},
        {"cut UTF-8", "cut.json", "not UTF-8 text at line 2 column 14", as_utf8},
        {"named pipe", "pipe.json", "not a regular file", elsewhere},
        {"under a file", "plain.txt/server.json", "Not a directory", elsewhere},
        // Not a first start: the defaults would run open in place of the file meant.
        {"link to nothing", "dangling.json", "a link to gone/target.json, which does not exist",
         "point the link at the configuration file or remove it"},
    };
    // Every round builds all the files though it loads only one, so the checks at the end cover
    // the neighbours as well.
    for (const Case& c : cases) {
        TempDir dir;
        // A relative link target is resolved from the link's own directory, so it points into
        // "gone", which does not exist.
        fs::create_symlink("gone/target.json", dir / "dangling.json");
        fs::create_directory(dir / "conf.d");
        write_file(dir / "utf16.json", utf16);
        write_file(dir / "cut.json", "{\n  \"world\": \"w\xC3\"}");
        write_file(dir / "plain.txt", "x");
        ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);

        const std::string path = dir / c.name;
        // PORT is valid here, yet it neither rescues the start nor adds a line to the warning.
        const Loaded loaded = load(path, "9000");
        EXPECT_EQ(loaded.out, "") << c.what;
        EXPECT_EQ(loaded.err, "WARNING: " + path + " could not be read (" + c.reason + ")" +
                                  not_started + c.remedy + start_again)
            << c.what;
        EXPECT_TRUE(loaded.refused) << c.what;
        EXPECT_TRUE(fs::is_directory(dir / "conf.d")) << c.what;
        EXPECT_EQ(read_file(dir / "utf16.json"), utf16) << c.what;
        EXPECT_TRUE(fs::is_symlink(dir / "dangling.json")) << c.what;
        EXPECT_FALSE(fs::exists(dir / "gone")) << c.what;
    }
}

// The remedy differs from the other unreadable cases because the file itself may be fine. As root
// the read would succeed, so the test is skipped then.
TEST(LoadConfig, FileWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    fs::permissions(path, fs::perms::none);
    const Loaded loaded = load(path);
    EXPECT_EQ(loaded.err, "WARNING: " + path + " could not be read (Permission denied)" +
                              not_started + "let the server's user read it" + start_again);
    EXPECT_TRUE(loaded.refused);
}

TEST(LoadConfig, InvalidFileStopsTheStart) {
    // Each file lists a whitelist, closed mode and UPnP: running with anything
    // else, open mode above all, would let strangers in.
    const std::string rest =
        R"("whitelist": {"Alice": "pw"}, "open": false, "upnp": true, "world": "w.json")";
    // Also tells the two kinds of message apart: after this head the description stands in
    // parentheses, after ": " it does not.
    const std::string not_json = " is not valid JSON (";
    struct Case {
        std::string text;
        std::string head;   // after the path
        std::string fault;  // the start of the description
        std::string remedy;
    };
    // Each fault is matched as a prefix, so a row may stop before a column that depends on the
    // length of the shared text. A fault that ends in a space after the column number shows that
    // no ", but is" follows: a whitelist password is not repeated on the console, and neither is a
    // value too long to show.
    const Case cases[] = {
        {"\xEF\xBB\xBF{" + rest + "}", not_json, "a byte-order mark at line 1 column 1",
         correct_it},
        {"{" + rest + ",}", not_json, "syntax error at line 1 column ", correct_it},
        {"// friends only\n{" + rest + "}", not_json, "syntax error at line 1 column 1",
         correct_it},
        {"", not_json, "incomplete JSON at line 1 column 1", correct_it},
        // A value the server cannot use is no fault of the JSON: no syntax hint.
        {"{\"port\": \"8091\", " + rest + "}", ": ",
         "\"port\" must be an integer from 0 to 65535 at line 1 column 10, but is \"8091\"",
         "correct that value"},
        {"{\"port\": 80400, " + rest + "}", ": ",
         "\"port\" must be an integer from 0 to 65535 at line 1 column 10, but is 80400",
         "correct that value"},
        {"{\"whitelist\": {\"Alice\": \"pw\"}, \"open\": \"false\"}", ": ",
         "\"open\" must be true or false at line 1 column 40, but is \"false\"",
         "correct that value"},
        {"{" + rest + ", \"whitelist\": {\"Bob\": 5}}", ": ",
         "\"whitelist\" given twice at line 1 column ", "keep only one of them"},
        {"{\"whitelist\": {\"Alice\": 5}, \"open\": false}", ": ",
         "\"whitelist\" passwords must be strings at line 1 column 25 ", "correct that value"},
        {"{\"open\": false, \"world\": [\"" + std::string(60, 'w') + "\"]}", ": ",
         "\"world\" must be a string at line 1 column 26 ",
         "correct that value"},  // too long to show
        // Shown safe for the terminal: a right-to-left override would turn the line around.
        {"{\"open\": false, \"upnp\": \"\xE2\x80\xAEon\"}", ": ",
         "\"upnp\" must be true or false at line 1 column 25, but is \"\\u202eon\"",
         "correct that value"},
    };
    // Each text runs with and without PORT, since a usable PORT must not excuse an invalid file,
    // not even one whose only fault is its port.
    for (const Case& c : cases) {
        for (const auto& port :
             {std::optional<std::string>{}, std::optional<std::string>{"9000"}}) {
            TempDir dir;
            const std::string path = dir / "server-config.json";
            write_file(path, c.text);
            const Loaded loaded = load(path, port);
            EXPECT_EQ(loaded.out, "") << "not loaded: " << c.text;
            const std::string head = "WARNING: " + path + c.head;
            // Must be an ASSERT: the next line takes a substring from head.size(), which throws if
            // the warning is shorter than that.
            ASSERT_EQ(loaded.err.substr(0, head.size()), head) << c.text;
            EXPECT_EQ(loaded.err.substr(head.size(), c.fault.size()), c.fault) << c.text;
            // Closes the parenthesis only for the heads that opened one.
            const std::string tail =
                (c.head == not_json ? ")" : "") + not_started + c.remedy + start_again;
            // Guards the subtraction below, which would wrap around to a huge position if the
            // message were shorter than the tail.
            ASSERT_GE(loaded.err.size(), tail.size());
            EXPECT_EQ(loaded.err.substr(loaded.err.size() - tail.size()), tail) << loaded.err;
            EXPECT_NE(loaded.err.find("line 1 column "), std::string::npos) << loaded.err;
            // The first line break is also the last character, so text from the file cannot spread
            // the warning over several lines.
            EXPECT_EQ(loaded.err.find('\n'), loaded.err.size() - 1) << "one line";
            EXPECT_TRUE(loaded.refused) << c.text;
            EXPECT_EQ(read_file(path), c.text) << "never rewritten";
            EXPECT_FALSE(fs::exists(dir / "world.json"));
        }
    }
}

// Length counts characters and not bytes, and 16 is still allowed. An entry that is too long stays
// in the whitelist and does not stop the start; it only earns a warning, in which control
// characters are shown escaped.
TEST(LoadConfig, WarnsOfWhitelistNamesNobodyCanJoinAs) {
    struct Case {
        std::string name;     // JSON text of the name
        std::string warning;  // the name as the warning shows it; empty: no warning
    };
    // é, sixteen times: 32 bytes but 16 characters.
    std::string accents_json, accents;
    // Builds the same name twice, as JSON escapes for the file and as UTF-8 for the warning.
    // Sixteen of them fit; with an "x" added the name has 17 characters and is reported.
    for (int i = 0; i < 16; ++i) {
        accents_json += "\\u00e9";
        accents += "\xC3\xA9";
    }
    const Case cases[] = {
        {"SixteenLetters16", ""},
        {"SeventeenLetters7", "SeventeenLetters7"},
        {accents_json, ""},
        {accents_json + "x", accents + "x"},
        {"\\u001b[2Jclearedthescreen", "\\e[2Jclearedthescreen"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "server-config.json";
        // Bob is an ordinary second entry: the size of 2 shows that both are kept, and the single
        // expected line shows that only the long name is warned about.
        write_file(path, "{\"whitelist\": {\"" + c.name + "\": \"pw\", \"Bob\": \"pw\"}}");
        const Loaded loaded = load(path);
        EXPECT_FALSE(loaded.refused) << c.name;
        EXPECT_EQ(loaded.config.whitelist.size(), 2u) << "the entry is kept: " << c.name;
        const std::string expected =
            c.warning.empty()
                ? ""
                : "WARNING: Whitelist name \"" + c.warning + "\" is longer than 16 characters " +
                      dash + " player names are cut to 16, so this entry can never join\n";
        EXPECT_EQ(loaded.err, expected) << c.name;
    }
}

// The lines of `err` but the warnings of settings that do not do what the
// host thinks, which have a test of their own.
std::string without_warnings_of_settings(const std::string& err) {
    // Recognizes the lines by how they begin and puts the line break back on those it keeps, so an
    // empty result means that no other warning was printed.
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("WARNING: PORT=") || line.starts_with("WARNING: The whitelist (") ||
            line.starts_with("WARNING: Unknown key "))
            continue;
        kept += line + "\n";
    }
    return kept;
}

// Each is ignored or wins as before, but never in silence.
TEST(LoadConfig, WarnsOfSettingsThatDoNotDoWhatTheHostThinks) {
    const std::string ignored = "\" in @ is ignored";  // @ stands for the file's path
    // Starts with the quote that closes the word open, because the rows put the count of names in
    // front of it.
    const std::string unchecked =
        "\" is true: anyone can join, with any password " + dash +
        " set \"open\" to false, or remove it, to admit only the whitelist";
    // Ends before the port number, since each row names the port in use and where it came from:
    // the file or the default.
    const std::string not_a_port =
        " is ignored: it is not a port number from 0 to 65535 " + dash + " listening on port ";
    struct Case {
        std::string text;
        std::optional<std::string> port_env;
        std::vector<std::string> warnings;
    };
    // Expected lines stand in printing order: unknown keys as the file has them, then the
    // unchecked whitelist. "prot" occurs twice but is reported once, and "colour" is near no known
    // key, so it gets no suggestion. Whitelist warnings give the number of names, not the names or
    // passwords. PORT is echoed with control characters escaped, or not at all if it is not UTF-8.
    const Case cases[] = {
        {R"({"prot": 7000, "Open": false, "max_player": 5, "colour": "red", "prot": 1})",
         {},
         {"WARNING: Unknown key \"prot" + ignored + " " + dash + " did you mean \"port\"?",
          "WARNING: Unknown key \"Open" + ignored + " " + dash + " did you mean \"open\"?",
          "WARNING: Unknown key \"max_player" + ignored + " " + dash +
              " did you mean \"max_players\"?",
          "WARNING: Unknown key \"colour" + ignored}},
        {R"({"\u001b[2Jx": 1, "WHITELIST": {}, "backupskept": 2, "trustedproxies": []})",
         {},
         {"WARNING: Unknown key \"\\e[2Jx" + ignored,
          "WARNING: Unknown key \"WHITELIST" + ignored + " " + dash +
              " did you mean \"whitelist\"?",
          "WARNING: Unknown key \"backupskept" + ignored + " " + dash +
              " did you mean \"backups_kept\"?",
          "WARNING: Unknown key \"trustedproxies" + ignored + " " + dash +
              " did you mean \"trusted_proxies\"?"}},
        {R"({"whitelist": {"Alice": "s3cret"}, "open": true})",
         {},
         {"WARNING: The whitelist (1 name) is not checked because \"open" + unchecked}},
        {R"({"whitelist": {"Alice": "a", "Bob": "b"}, "open": true, "opne": 1})",
         {},
         {"WARNING: Unknown key \"opne" + ignored + " " + dash + " did you mean \"open\"?",
          "WARNING: The whitelist (2 names) is not checked because \"open" + unchecked}},
        {R"({"whitelist": {"Alice": "a"}})", {}, {}},
        {R"({"whitelist": {}, "open": true})", {}, {}},
        {R"({"port": 7000})", "abc", {"WARNING: PORT=abc" + not_a_port + "7000 from @"}},
        {R"({})", "99999", {"WARNING: PORT=99999" + not_a_port + "8080 (the default)"}},
        {R"({})",
         "\x1b]0;x\x07",
         {"WARNING: PORT=\\e]0;x\\u0007" + not_a_port + "8080 (the default)"}},
        {R"({})", "80\xFF", {"WARNING: PORT=(not UTF-8 text)" + not_a_port + "8080 (the default)"}},
        {R"({"port": 7000})", "", {}},  // set to nothing: as if unset
        {R"({"port": 7000})", "9000", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "server-config.json";
        write_file(path, c.text);
        const Loaded loaded = load(path, c.port_env);
        std::string expected;
        // Taken by value because the path is filled in below; the path differs for each round's
        // directory, so the table cannot hold it.
        for (std::string line : c.warnings) {
            if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, path);
            expected += line + "\n";
        }
        EXPECT_FALSE(loaded.refused) << c.text;
        // The comparison is exact, so a warning too many fails as surely as one too few. Rows
        // without expected lines state which settings must stay silent.
        EXPECT_EQ(loaded.err, expected) << c.text << " PORT=" << c.port_env.value_or("(unset)");
    }
}

TEST(NearestConfigKey, CaseOrUpToTwoLetters) {
    // Case is disregarded, and up to two letters may be added, dropped or changed: "prot" differs
    // from "port" in two places, "white_list" from "whitelist" by one. "max" and "whitelist_names"
    // are too far from any key even though they share its beginning. An empty key and a very long
    // one give nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"PORT", "port"},
        {"prot", "port"},
        {"pots", "port"},
        {"seeds", "seed"},
        {"Whitelist", "whitelist"},
        {"white_list", "whitelist"},
        {"max_player", "max_players"},
        {"maxplayers", "max_players"},
        {"backup_every_minute", "backup_every_minutes"},
        {"logtime", "log_time"},
        {"metric", "metrics"},
        {"wrold", "world"},
        {"comment", {}},
        {"", {}},
        {"whitelist_names", {}},
        {"max", {}},
        {std::string(1000, 'x'), {}},
    };
    for (const auto& [key, nearest] : cases) {
        const auto got = nearest_config_key(key);
        // Both sides become an optional string, so that a key without a near one compares equal to
        // an empty expectation.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, nearest) << key;
    }
}

TEST(LoadConfig, SettlesTheFileAndTheEnvironment) {
    using W = std::map<std::string, std::string>;
    struct Case {
        std::string text;
        // One leading plus and leading zeros are allowed, and 0 is a valid port, so "0065535"
        // gives 65535. Spaces, a second plus, a minus, hexadecimal or a number above 65535 make
        // the variable unusable, and then the file's port counts, or else 8080.
        std::optional<std::string> port_env;
        // Without an "open" key the whitelist decides: names in it close the server, none leave it
        // open. An explicit value wins either way, so "open": false with no whitelist admits
        // nobody by name.
        bool open;
        // Names are folded to lower case by the full Unicode rules: a capital sigma at the end of
        // a word becomes the final form, and U+0130 becomes an i followed by a combining dot. If
        // several spellings fold to one name, the one already in lower case keeps its password,
        // here "b", wherever it stands in the file.
        W whitelist;
        std::uint16_t port;
        std::optional<std::uint32_t> seed;  // nothing: the clock's
        bool upnp;
        bool log_time = false;
        bool metrics = false;
    };
    const Case cases[] = {
        {R"({"whitelist": {"Alice": "Pw 1"}})", {}, false, W{{"alice", "Pw 1"}}, 8080, {}, false},
        {R"({"whitelist": {"Alice": "pw"}, "open": true})",
         {},
         true,
         W{{"alice", "pw"}},
         8080,
         {},
         false},
        {R"({"open": false})", {}, false, W{}, 8080, {}, false},
        {R"({"open": null, "whitelist": null})", {}, true, W{}, 8080, {}, false},
        {R"({"whitelist": {"ALICE": "a", "alice": "b", "Alice": "c"}})",
         {},
         false,
         W{{"alice", "b"}},
         8080,
         {},
         false},
        {R"({"whitelist": {"\u039F\u0394\u039F\u03A3": "x", "\u0130z": "y"}})",
         {},
         false,
         W{{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "x"}, {"i\xCC\x87z", "y"}},
         8080,
         {},
         false},
        {R"({"port": 7000})", "9000", true, W{}, 9000, {}, false},
        {R"({"port": 7000})", "+9000", true, W{}, 9000, {}, false},
        {R"({"port": 7000})", "0", true, W{}, 0, {}, false},
        {R"({"port": 7000})", "0065535", true, W{}, 65535, {}, false},
        {R"({"port": 7000})", "abc", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "+", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "70000", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "65536", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "99999999999999999999", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", " 9000", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "9000\n", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "-9000", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "++9000", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "0x1F", true, W{}, 7000, {}, false},
        {R"({"port": 7000})", "9000\xFF", true, W{}, 7000, {}, false},
        {R"({})", "junk", true, W{}, 8080, {}, false},
        {R"({"seed": 42})", {}, true, W{}, 8080, 42, false},
        {R"({"seed": "+42"})", {}, true, W{}, 8080, 42, false},
        {R"({"seed": "hello"})", {}, true, W{}, 8080, 99162322, false},
        {R"({"seed": 4294967298})", {}, true, W{}, 8080, 2, false},
        {R"({"upnp": true, "comment": "UPnP on"})", {}, true, W{}, 8080, {}, true},
        {R"({"log_time": true})", {}, true, W{}, 8080, {}, false, true},
        {R"({"log_time": false})", {}, true, W{}, 8080, {}, false, false},
        {R"({"metrics": true})", {}, true, W{}, 8080, {}, false, false, true},
        {R"({"metrics": null})", {}, true, W{}, 8080, {}, false, false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "server-config.json";
        write_file(path, c.text);
        const Loaded loaded = load(path, c.port_env);
        const std::string row = c.text + " PORT=" + c.port_env.value_or("(unset)");
        EXPECT_EQ(loaded.out, "Config loaded: " + path + "\n") << row;
        // The PORT and whitelist rows do cause warnings, but those are another test's subject;
        // anything else printed here is a failure.
        EXPECT_EQ(without_warnings_of_settings(loaded.err), "") << row;
        EXPECT_EQ(loaded.config.open, c.open) << row;
        EXPECT_EQ(loaded.config.whitelist, c.whitelist) << row;
        EXPECT_EQ(loaded.config.port, c.port) << row;
        // Without a seed in the file the value comes from the clock, so there is nothing fixed to
        // compare it with.
        if (c.seed) {
            EXPECT_EQ(loaded.config.seed, *c.seed) << row;
        }
        EXPECT_EQ(loaded.config.upnp, c.upnp) << row;
        EXPECT_EQ(loaded.config.log_time, c.log_time) << row;
        EXPECT_EQ(loaded.config.metrics, c.metrics) << row;
    }
}

TEST(LoadConfig, BackupKeysTakeMinutesWithAFractionAndACount) {
    struct Case {
        std::string text;
        double minutes;
        std::uint32_t kept;
    };
    // Absent and null keys give 60 minutes and 24 backups, while 0 is kept as a value: off for the
    // interval, keep all for the count. The interval takes fractions and exponents such as 1e1,
    // which the whole-number keys refuse.
    const Case cases[] = {
        {"{}", 60, 24},
        {R"({"backup_every_minutes": null, "backups_kept": null})", 60, 24},
        {R"({"backup_every_minutes": 0, "backups_kept": 0})", 0, 0},
        {R"({"backup_every_minutes": 0.05, "backups_kept": 2})", 0.05, 2},
        {R"({"backup_every_minutes": 1e1, "backups_kept": 100000})", 10, 100000},
        {R"({"backup_every_minutes": 525600, "backups_kept": 1})", 525600, 1},
        {R"({"backup_every_minutes": 0.01})", 0.01, 24},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir / "server-config.json";
        write_file(path, c.text);
        const Loaded loaded = load(path);
        ASSERT_FALSE(loaded.refused) << c.text << loaded.err;
        // An exact comparison of doubles, so the minutes must be stored as written: converting
        // 0.05 to another unit and back could change the last bit.
        EXPECT_EQ(loaded.config.backup_every_minutes, c.minutes) << c.text;
        EXPECT_EQ(loaded.config.backups_kept, c.kept) << c.text;
    }
}

// A reload shares the rules and wording of a start but hands a fault back as text instead of
// refusing to run, so the caller can keep its present settings.
TEST(RereadConfig, ReadsLikeTheStartButNeverCreatesOrStops) {
    TempDir dir;
    const std::string path = dir / "server-config.json";
    const ConfigEnv env{path, "9000", {}};
    // Collects the output of several rereads, so later checks search in it rather than compare the
    // whole.
    std::ostringstream err;

    // At a start an absent file means writing the defaults; on a reload it is a fault.
    auto missing = reread_config(env, err);
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_EQ(std::get<std::string>(missing), path + " does not exist");
    EXPECT_FALSE(fs::exists(path)) << "a reload writes no file";

    write_file(path, R"({"whitelist": {"Alice": "pw"}, "port": 7000,})");
    auto invalid = reread_config(env, err);
    ASSERT_TRUE(std::holds_alternative<std::string>(invalid));
    // The fault as the start reports it, without the start's remedy.
    const std::string fault = std::get<std::string>(invalid);
    // rfind with position 0 matches only at the very beginning, so this checks how the message
    // starts. The column is left open.
    EXPECT_EQ(fault.rfind(path + " is not valid JSON (syntax error at line 1 column ", 0), 0u)
        << fault;
    EXPECT_EQ(fault.back(), ')');
    // A start on the same file must contain the reload's text word for word, so a host sees one
    // description for one fault.
    const Loaded at_start = load(path, "9000");
    EXPECT_NE(at_start.err.find(fault), std::string::npos) << at_start.err;

    fs::create_directory(dir / "folder.json");
    auto unreadable = reread_config(ConfigEnv{dir / "folder.json", {}, {}}, err);
    ASSERT_TRUE(std::holds_alternative<std::string>(unreadable));
    EXPECT_EQ(
        std::get<std::string>(unreadable).rfind(dir / "folder.json" + " could not be read (", 0),
        0u);

    // One character over the limit of 16, enough to bring the whitelist warning and still leave
    // the settings valid.
    const std::string long_name(17, 'n');
    // The two raw strings meet around the name: the first ends with the quote that opens the key,
    // the second begins with the one that closes it.
    write_file(path, R"({"whitelist": {"Alice": "pw", ")" + long_name +
                         R"(": "x"}, "port": 7000, "seed": 5})");
    auto read = reread_config(env, err);
    ASSERT_TRUE(std::holds_alternative<ServerConfig>(read));
    // Refers into the variant, which therefore has to stay alive and unassigned while config is
    // used.
    const auto& config = std::get<ServerConfig>(read);
    EXPECT_EQ(config.whitelist.at("alice"), "pw");
    EXPECT_FALSE(config.open);
    EXPECT_EQ(config.port, 9000) << "PORT still wins";
    EXPECT_EQ(config.seed, 5u);
    // Tells a seed named in the file from one taken from the clock; the 5 above came from the
    // file.
    EXPECT_FALSE(config.seed_drawn);
    EXPECT_NE(err.str().find("WARNING: Whitelist name \"" + long_name + "\""), std::string::npos)
        << err.str();

    // The warnings of the start, each time it is read: a reload that turns
    // "max_players" into "max_player" drops the limit, but not in silence.
    std::ostringstream warnings;
    // A stream of its own for this file, so that the complete text can be compared without the
    // lines gathered before.
    write_file(path, R"({"whitelist": {"Alice": "pw"}, "open": true, "max_player": 5})");
    ASSERT_TRUE(std::holds_alternative<ServerConfig>(reread_config(env, warnings)));
    EXPECT_EQ(
        warnings.str(),
        "WARNING: Unknown key \"max_player\" in " + path + " is ignored " + dash +
            " did you mean \"max_players\"?\n"
            "WARNING: The whitelist (1 name) is not checked because \"open\" is true: anyone can "
            "join, with any password " +
            dash + " set \"open\" to false, or remove it, to admit only the whitelist\n")
        << "and no PORT warning: the environment is as it was at the start";

    // The environment's 9000 would override this port, but the bad value in the file is still a
    // fault.
    write_file(path, R"({"port": 80400})");
    auto wrong = reread_config(env, err);
    ASSERT_TRUE(std::holds_alternative<std::string>(wrong));
    EXPECT_EQ(
        std::get<std::string>(wrong),
        path + ": \"port\" must be an integer from 0 to 65535 at line 1 column 10, but is 80400");
}

// A relative "world" is resolved from the configuration file's directory, not from the working
// directory, and an absolute one stands as it is. Leaving the key out gives world.json there,
// whereas an empty string means no world path at all. Dots are kept as written, so "../w.json"
// beside conf/server.json stays "conf/../w.json".
TEST(LoadConfig, WorldPathFollowsTheConfigFile) {
    struct Case {
        std::string config_path;           // relative ones are relative to the test's directory
        std::optional<std::string> world;  // nothing: no "world" key
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"conf/server.json", {}, "conf/world.json"},
        {"server.json", {}, "world.json"},
        {"conf/server.json", "saves/w1.json", "conf/saves/w1.json"},
        {"conf/server.json", "../w.json", "conf/../w.json"},
        {"@/cfg.json", "saves/w1.json",
         "@/saves/w1.json"},  // @ stands for the absolute test directory
        {"@/cfg.json", "/elsewhere/w.json", "/elsewhere/w.json"},
        {"conf/server.json", "/elsewhere/w.json", "/elsewhere/w.json"},
        {"conf/server.json", "", std::nullopt},
        {"server.json", "", std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Lets the rows use relative paths without touching the directory the tests were started
        // from.
        InDirectory in(dir.path());
        fs::create_directory("conf");
        // Puts the test's directory in place of a leading "@/", as its name is known only at run
        // time. Other texts pass through unchanged.
        const auto absolute = [&](std::string text) {
            if (text.rfind("@/", 0) == 0) text = dir / text.substr(2);
            return text;
        };
        const std::string path = absolute(c.config_path);
        write_file(path, c.world ? "{\"world\": \"" + *c.world + "\"}" : "{}");
        const Loaded loaded = load(path);
        EXPECT_EQ(loaded.err, "") << path;
        const auto expected =
            c.expected ? std::optional<fs::path>(absolute(*c.expected)) : std::nullopt;
        EXPECT_EQ(loaded.config.world_path, expected)
            << path << " world " << c.world.value_or("(none)");
        // The bans stay beside the configuration file wherever the world goes.
        EXPECT_EQ(loaded.config.bans_path, fs::path(path).parent_path() / "bans.json") << path;
    }
}

TEST(ControlSocketPath, TessalyControlElseBesideTheConfigurationFile) {
    struct Case {
        std::optional<std::string> config_path, control;
        std::string expected;
    };
    // A set, non-empty control path is used as given; otherwise tessaly.sock stands in the
    // configuration file's directory. A configuration path that is not UTF-8 falls back to the
    // default name in the working directory, and the socket follows it there.
    const Case cases[] = {
        {{}, {}, "tessaly.sock"},
        {"conf/server.json", {}, "conf/tessaly.sock"},
        {"/srv/game/cfg.json", {}, "/srv/game/tessaly.sock"},
        {"/srv/game/cfg.json", "/run/tessaly/control.sock", "/run/tessaly/control.sock"},
        {{}, "here.sock", "here.sock"},
        {"conf/server.json", "", "conf/tessaly.sock"},  // empty: as if unset
        {"conf/\xFF.json", {}, "tessaly.sock"},         // the configuration file's own rule
    };
    // The directories in the rows are not created, so the answer has to come from the
    // environment's text alone.
    for (const Case& c : cases) {
        const ConfigEnv env{c.config_path, {}, c.control};
        EXPECT_EQ(control_socket_path(env), fs::path(c.expected))
            << c.config_path.value_or("(unset)") << " " << c.control.value_or("(unset)");
    }
    // The rows call the function directly; this last part checks that loading puts the same path
    // into the settings.
    TempDir dir;
    const std::string path = dir / "server-config.json";
    write_file(path, "{}");
    EXPECT_EQ(load(path).config.control_socket, dir.path() / "tessaly.sock");
}

TEST(ConfigEnv, FromProcessReadsBothVariables) {
    // Copies the value into a string, since the pointer from getenv may stop being valid once the
    // variable is set again.
    const auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // A variable that was unset is removed again and not set to an empty string, because the two
    // are told apart below.
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    const auto config_path = saved("CONFIG_PATH");
    const auto port = saved("PORT");

    ::setenv("CONFIG_PATH", "conf/\xFF.json", 1);
    ::setenv("PORT", "", 1);
    // Read while both variables are set; the snapshot must own its values, as they are removed
    // before it is checked.
    const ConfigEnv set = ConfigEnv::from_process();
    ::unsetenv("CONFIG_PATH");
    ::unsetenv("PORT");
    const ConfigEnv unset = ConfigEnv::from_process();
    // Put back as soon as both snapshots are taken, so that later tests in this process find the
    // environment as it was.
    restore("CONFIG_PATH", config_path);
    restore("PORT", port);

    // The bytes are passed on unchecked. That a path outside UTF-8 means the default name, and
    // that an empty PORT counts as unset, is decided later, when the settings are loaded.
    EXPECT_EQ(set.config_path, "conf/\xFF.json");
    EXPECT_EQ(set.port, "");
    EXPECT_EQ(unset.config_path, std::nullopt);
    EXPECT_EQ(unset.port, std::nullopt);
}

}  // namespace
}  // namespace tessaly
