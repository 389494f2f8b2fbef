/*
 * Checks how a world travels between a hub and the disk: its exact JSON text, what a reader
 * accepts or refuses, and how a save replaces the file. Most cases run in a fixture that gives a
 * hub a path in a temporary directory, saves through a rig that waits for completion, loads the
 * result and compares it with the hub. Warnings are part of the contract, so saving and loading
 * run with standard error captured and the text is asserted along with the data. A save that fails
 * must keep the hub dirty and what stood at the path, so that a later attempt can still succeed.
 */
#include "disk/world_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "disk/world_writer.hpp"
#include "game/hub.hpp"
#include "game_test_support.hpp"
#include "protocol/json_tree.hpp"
#include "save_rig.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// Text that does not parse is first reported with its content; the std::get that follows then
// throws and ends the test, so a bad literal cannot pass as an empty value.
Json value_of(std::string_view text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(std::holds_alternative<JsonNode>(parsed)) << text;
    return json_from_node(std::get<JsonNode>(parsed));
}

// Binary mode keeps the bytes as they are for exact comparison. A file that is missing or cannot
// be opened reads as "", just like an empty one, so tests that care check existence separately.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller loads it. Earlier content is truncated.
    std::ofstream(path, std::ios::binary) << text;
}

// A final newline adds no empty element: "a\nb\n" gives two lines. The tests rely on this when
// they count warnings.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using testkit::stored_info;

// Renders the hub's present state without touching the disk, which gives the text a save of that
// state is expected to write.
std::string document(Hub& hub) {
    return world_document(hub.world_snapshot());
}

// Every test works on real files in a directory of its own.
class WorldFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a mutable
        // string and is read back afterwards.
        std::string pattern = (fs::temp_directory_path() / "tessaly-world-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        world = dir / "world.json";
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Attaches the rig along with the path. A hub built directly, without this helper, has to be
    // attached by the test itself before it is saved.
    Hub hub_at(const fs::path& path, std::uint32_t seed = 7) {
        Hub hub({}, true, seed, path);
        rig.attach(hub);
        return hub;
    }

    // Saves, waits for the save's end and returns what went to standard error.
    std::string save(Hub& hub) {
        ::testing::internal::CaptureStderr();
        // The capture has to span the settling too, because a warning may come when the save ends
        // and not when it is requested.
        hub.save({.cause = SaveCause::autosave});
        rig.settle(hub);
        return ::testing::internal::GetCapturedStderr();
    }

    // Pairs the result with what was printed, since a load that gives no world may be silent
    // (nothing there) or must explain itself (unreadable).
    struct Loaded {
        std::optional<LoadedWorld> world;
        std::string warnings;
    };
    static Loaded load(const fs::path& path) {
        ::testing::internal::CaptureStderr();
        // Loading is a statement of its own so that it has finished before the captured text is
        // collected.
        auto world = load_world(path);
        return {std::move(world), ::testing::internal::GetCapturedStderr()};
    }
    // Overwrites the fixture's world path, so a loop can feed in one text after another.
    Loaded load_text(std::string_view text) {
        write_text(world, text);
        return load(world);
    }

    // The files in the directory, by name.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir))
            out.push_back(entry.path().filename().string());
        // Directory iteration has no defined order; sorting lets callers compare with a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    // As a fixture member it outlives the hubs, which the tests hold as locals.
    testkit::SaveRig rig;
    fs::path dir;
    fs::path world;
};

TEST_F(WorldFile, DocumentOfASmallWorldByteForByte) {
    Hub hub = hub_at(world, 1337);
    LoadedWorld small;
    small.time = 0.25;
    small.drops.push_back(stored_info(0, "over", 2.5, 18.0, -0.5, 5, 3, 30.0));
    // The keys are given as b, a and expected back as a, b: the document orders keys by bytes and
    // does not keep the order of arrival.
    small.states["alice"] = value_of(R"({"b":true,"a":1})");
    hub.install_world(std::move(small));
    // The expected entry [4594,0] under "0,-1" follows from this position. With 16 by 16 columns,
    // z = -1 lies in chunk -1 at local 15, and x = 2 in chunk 0 at local 2, so the index is 17*256
    // + 15*16 + 2 = 4594. Block 0 is stored like another id, because it records a change too.
    hub.apply_edit("over", 2, 17, -1, 0);
    const std::string expected =
        R"({"drops":[{"d":"over","dur":30.0,"gid":0,"item":5,"n":3,"x":2.5,"y":18.0,"z":-0.5}],)"
        R"("edits":{"over":{"0,-1":[[4594,0]]}},"format":"tessaly-world","seed":1337,)"
        R"("states":{"alice":{"a":1,"b":true}},"time":0.25,"version":1})";
    EXPECT_EQ(document(hub), expected);

    EXPECT_EQ(save(hub), "");
    EXPECT_FALSE(hub.dirty());
    EXPECT_EQ(read_text(world), expected);
    // A first save has no earlier file to keep, and its temporary file must be gone by the end.
    EXPECT_EQ(names(), std::vector<std::string>{"world.json"});

    // Every optional drop key lands in its place in byte order.
    DropInfo all = stored_info(4, "end", 0, 1, 2, 9, 1, 0.5);
    all.vx = 1, all.vy = 2, all.vz = 3, all.pd = 4;
    Hub only_drop = hub_at(world, 0);
    LoadedWorld one_drop;
    one_drop.drops.push_back(all);
    only_drop.install_world(std::move(one_drop));
    // The installed world has no time, so the hub's own starting value 0.05 is written. The drop
    // keeps gid 4 here; renumbering happens on loading, not on installing or writing.
    EXPECT_EQ(document(only_drop),
              R"({"drops":[{"d":"end","dur":0.5,"gid":4,"item":9,"n":1,"pd":4.0,"vx":1.0,)"
              R"("vy":2.0,"vz":3.0,"x":0.0,"y":1.0,"z":2.0}],"edits":{},"format":"tessaly-world",)"
              R"("seed":0,"states":{},"time":0.05,"version":1})");
}

TEST_F(WorldFile, SaveLoadInstallKeepsEveryKindOfContent) {
    // The largest 32-bit unsigned seed, which would come back changed if it passed through a
    // signed 32-bit number.
    Hub hub = hub_at(world, 4294967295u);
    LoadedWorld content;
    content.time = 0.123456789;
    // Chunk keys from an older file may be any text and must survive.
    content.edits["over"]["abc"][4294967295u] = 65535;
    // A key with a two-byte UTF-8 letter, a comma, a quote, a backslash and a control character,
    // so both escaping and unescaping are put to work.
    content.edits["over"]["\xC3\xA9,\"\\\x01"][0] = 3;
    // The index operator creates a chunk with an empty key and no entries; such an empty chunk
    // must also survive the trip.
    content.edits["over"][""];
    content.edits["moon"]["1,2,3"][9] = 9;
    content.states["alice"] = value_of(R"({"b":[1,2.5,-0.0,1e2,"é\"\\\n\u0001"],"a":{"z":null}})");
    // This and the next number are the ends of the unsigned and signed 64-bit ranges. A double
    // holds integers exactly only up to 2^53, so reading them as doubles would lose digits.
    content.states["bob"] = value_of("18446744073709551615");
    content.states["carol"] = value_of("-9223372036854775808");
    content.states["dave"] = value_of("[1.5e300,5e-324,{},[],true,false,null]");
    content.states["\xE2\x82\xAC name"] = value_of(R"("plain")");
    content.drops = {stored_info(5, "over", 1.5, 64, -3.25, 12, 1),
                     stored_info(9, "end", -0.0, 1e16, 2.5e-7, 65535, 64, 0.0),
                     stored_info(12, "nether", 0.1, 0.2, 0.3, 0, 2, -1.0)};
    hub.install_world(std::move(content));
    hub.apply_edit("over", -1, 1, -1, 7);
    hub.apply_edit("over", 16, 10, 0, 0);
    hub.apply_edit("nether", 1000, 95, -1000, 65535);
    hub.apply_edit("end", 0, 50, 0, 1);
    // Spreads edits over many chunks, with z going negative. The last one, x = 39, lands at (273,
    // 40, -507): chunk "17,-32", local x 1 and local z 5, index 40*256 + 5*16 + 1 = 10321.
    for (std::int32_t x = 0; x < 40; ++x) hub.apply_edit("over", x * 7, 1 + x % 95, -x * 13, x);

    EXPECT_EQ(save(hub), "");
    EXPECT_FALSE(hub.dirty());
    auto [loaded, warnings] = load(world);
    EXPECT_EQ(warnings, "");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->seed, 4294967295u);
    EXPECT_EQ(loaded->time, 0.123456789);
    EXPECT_EQ(loaded->edits, hub.edits());
    EXPECT_EQ(loaded->states, hub.states());
    // Renumbered in file order; stored drops carry no throw numbers.
    const std::vector<DropInfo> drops{stored_info(0, "over", 1.5, 64, -3.25, 12, 1),
                                      stored_info(1, "end", -0.0, 1e16, 2.5e-7, 65535, 64, 0.0),
                                      stored_info(2, "nether", 0.1, 0.2, 0.3, 0, 2, -1.0)};
    EXPECT_EQ(loaded->drops, drops);
    // The comparison above cannot see this, since -0.0 == 0.0; only the sign bit shows that the
    // minus was kept.
    EXPECT_TRUE(std::signbit(loaded->drops[1].x));
    EXPECT_EQ(world_line(world, &*loaded),
              "World loaded: " + world.string() + " (5 player states, 3 drops)");

    // Plays the restarted server. It gets another seed and no path, so what it holds afterwards
    // comes from the loaded world.
    Hub restarted({}, true, 1);
    restarted.install_world(std::move(*loaded));
    EXPECT_EQ(restarted.time(), 0.123456789);
    EXPECT_EQ(restarted.edits(), hub.edits());
    EXPECT_EQ(restarted.states(), hub.states());
    // Numbering has to go on after the highest installed gid, here 2, or a new drop would collide
    // with a stored one.
    EXPECT_EQ(restarted.next_gid(), 3u);
    // Installing what was just read is not a change, so a restart alone leaves nothing to save.
    EXPECT_FALSE(restarted.dirty());
    ASSERT_EQ(restarted.drops().size(), 3u);
    for (std::uint32_t gid = 0; gid < 3; ++gid) {
        EXPECT_EQ(restarted.drops().at(gid).info, drops[gid]);
        EXPECT_EQ(restarted.drops().at(gid).born, 0u);
    }
    // Saving again without changes gives the same text.
    EXPECT_EQ(document(hub), read_text(world));
}

TEST_F(WorldFile, TimeThatIsNotFiniteIsWrittenAsNullAndReadAsAbsent) {
    // JSON has no notation for NaN or the infinities, so writing them as numbers would make the
    // whole file unreadable at the next start.
    for (double time :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        Hub hub = hub_at(world);
        LoadedWorld timed;
        timed.time = time;
        hub.install_world(std::move(timed));
        EXPECT_EQ(save(hub), "");
        EXPECT_NE(read_text(world).find(R"("time":null)"), std::string::npos);
        auto [loaded, warnings] = load(world);
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(loaded->time);
        Hub restarted({}, true, 1);
        restarted.install_world(std::move(*loaded));
        // With the time absent, the new hub keeps the value it was constructed with.
        EXPECT_EQ(restarted.time(), initial_time_of_day);
    }
}

TEST_F(WorldFile, UnreadableFileIsReportedAndMovedAsideWhole) {
    // The edits are read strictly: an entry is a pair of plain non-negative integers, the index
    // within 32 bits and the block id at most 65535, so 3.0, -0, 4294967296 and 70000 are refused.
    // A repeated key at the top level is refused even if the key is unknown, and so are a byte
    // order mark, trailing text, broken UTF-8 and a root that is not an object. One bad entry
    // rejects the whole file instead of being dropped silently.
    const char* const cases[] = {
        "{\"seed\":1,",
        R"({"edits":{"over":{"0,0":[[5,70000]]}}})",
        R"({"edits":{"over":{"0,0":[[5,1,2]]}}})",
        R"({"edits":{"over":{"0,0":[[5]]}}})",
        R"({"edits":{"over":{"0,0":[[-1,1]]}}})",
        R"({"edits":{"over":{"0,0":[[-0,1]]}}})",
        R"({"edits":{"over":{"0,0":[[3.0,1]]}}})",
        R"({"edits":{"over":{"0,0":[[4294967296,1]]}}})",
        R"({"edits":{"over":{"0,0":[[1,"2"]]}}})",
        R"({"edits":{"over":{"0,0":[5]}}})",
        R"({"edits":{"over":{"0,0":{}}}})",
        R"({"edits":{"over":{"0,0":null}}})",
        R"({"edits":{"over":[]}})",
        R"({"edits":[]})",
        R"({"time":"0.5"})",
        R"({"time":true})",
        R"({"states":[]})",
        R"({"seed":1,"seed":2})",
        R"({"extra":1,"extra":1})",
        "[]",
        "5",
        "",
        "{} x",
        "\xEF\xBB\xBF{}",
        "{\"states\":{\"a\":\"\xC3\"}}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto [loaded, warnings] = load_text(text);
        EXPECT_FALSE(loaded);
        const auto lines = lines_of(warnings);
        // One line gives the reason and the way back, the second tells where the file went.
        ASSERT_EQ(lines.size(), 2u) << warnings;
        const std::string head = "WARNING: World file " + world.string() + " unreadable (";
        // Where an earlier save is, and how it is put back.
        const std::string tail =
            ") \u2013 starting with a fresh world; to go back to an earlier save, stop "
            "the server and copy " +
            world.string() + ".bak or a file from " + (dir / "backups").string() + "/ over " +
            world.string() + " (\"Restoring a world\" in the README)";
        EXPECT_EQ(lines[0].substr(0, head.size()), head);
        // Guards the subtraction below: on a shorter line the unsigned difference would wrap and
        // substr would throw.
        ASSERT_GT(lines[0].size(), tail.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
        EXPECT_NE(lines[0].find(" line "), std::string::npos);
        EXPECT_NE(lines[0].find(" column "), std::string::npos);

        const std::string kept_as = "WARNING: The unreadable world file was kept as ";
        ASSERT_EQ(lines[1].substr(0, kept_as.size()), kept_as);
        // The suffix after "unreadable-" is not predictable, so the path is taken from the
        // message, which also proves that the message names a real file.
        const fs::path aside = lines[1].substr(kept_as.size());
        EXPECT_EQ(aside.parent_path(), dir);
        // rfind with position 0 tests only the start of the string, so it serves as a "starts
        // with" check.
        EXPECT_EQ(aside.filename().string().rfind("world.json.unreadable-", 0), 0u);
        EXPECT_EQ(read_text(aside), text);
        // The file must have been moved and not copied; were it still here, the next save would
        // meet the unreadable text again.
        EXPECT_FALSE(fs::exists(world));
        fs::remove(aside);
    }
}

TEST_F(WorldFile, WorldPathThatIsNoFileIsLeftInPlaceAndNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool folder;  // no world to read: the start's world line says it cannot be saved
    };
    const Case cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, true},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
    };
    for (const auto& [name, make, folder] : cases) {
        SCOPED_TRACE(name);
        make(world);
        // Remembered so that it can be compared after the failed save: the entry must still be of
        // the same kind, not replaced by a regular file.
        const auto type = fs::symlink_status(world).type();
        auto [loaded, warnings] = load(world);  // a FIFO must not make this wait
        EXPECT_FALSE(loaded);
        const auto lines = lines_of(warnings);
        if (folder) {
            // A folder gives no load warning, unlike the FIFO, which is reported as unreadable and
            // left in place.
            EXPECT_EQ(warnings, "");
        } else {
            ASSERT_EQ(lines.size(), 2u) << warnings;
            EXPECT_NE(lines[0].find("unreadable (read "), std::string::npos) << lines[0];
            EXPECT_EQ(lines[1].rfind("WARNING: The unreadable world file is left in place (", 0),
                      0u);
        }

        Hub hub = hub_at(world);
        hub.apply_edit("over", 1, 1, 1, 1);
        const std::string failed = save(hub);
        EXPECT_EQ(failed.rfind("WARNING: World could not be saved (", 0), 0u) << failed;
        if (folder) {
            EXPECT_NE(failed.find(world.string() + " is a folder, not a file"), std::string::npos)
                << failed;
        }
        EXPECT_TRUE(hub.dirty());
        EXPECT_EQ(fs::symlink_status(world).type(), type);
        // With the obstacle gone, the same hub saves without a further edit, because the failed
        // attempt left it dirty.
        fs::remove(world);
        EXPECT_EQ(save(hub), "");
        EXPECT_FALSE(hub.dirty());
        // Clears the path, since the next case has to create its own entry there.
        fs::remove(world);
    }
}

// The counterpart of the strict cases: these texts must load without a warning, with odd parts
// converted, skipped or treated as absent.
TEST_F(WorldFile, LenientReadings) {
    struct Case {
        const char* text;
        std::function<void(const LoadedWorld&)> check;
    };
    // The inner lambda holds its own copy of the expected seed, as it is called long after this
    // one has returned.
    const auto seed_is = [](std::optional<std::uint32_t> seed) {
        return [seed](const LoadedWorld& w) { EXPECT_EQ(w.seed, seed); };
    };
    const auto no_drops = [](const LoadedWorld& w) { EXPECT_TRUE(w.drops.empty()); };
    // A seed of digits in quotes counts as the number, other text is hashed with factor 31: "abc"
    // gives 97*961 + 98*31 + 99 = 96354. A number beyond 32 bits keeps its low 32 bits, so
    // 4294967296 becomes 0, while a negative number, a boolean or null counts as no seed. A
    // foreign "format" or "version" does not stop the load.
    const Case cases[] = {
        {R"({"seed":77})", seed_is(77)},
        {R"({"seed":"77"})", seed_is(77)},
        {R"({"seed":"abc"})", seed_is(96354)},
        {R"({"seed":4294967296})", seed_is(0)},
        {R"({"seed":-3})", seed_is(std::nullopt)},
        {R"({"seed":true})", seed_is(std::nullopt)},
        {R"({"seed":null})", seed_is(std::nullopt)},
        {R"({})", seed_is(std::nullopt)},
        {R"({"format":"other","version":9,"seed":5,"x":{"deep":[[[{"a":[]}]]]}})", seed_is(5)},
        {R"({"time":1,"edits":null,"states":null,"drops":null})",
         [](const LoadedWorld& w) {
             // An integer is accepted as a time, and a section that is null reads like one that is
             // missing.
             EXPECT_EQ(w.time, 1.0);
             EXPECT_TRUE(w.edits.empty() && w.states.empty() && w.drops.empty());
         }},
        {R"({"time":null})", [](const LoadedWorld& w) { EXPECT_FALSE(w.time); }},
        // Inside "edits" and "states" the later of a repeated key wins.
        {R"({"edits":{"over":{"0,0":[[1,1]]},"end":{},"over":{"1,1":[[2,2],[3,3],[2,4]],"a":[],"1,1":[[5,5]]}}})",
         [](const LoadedWorld& w) {
             // The later value replaces the earlier one whole, without merging: the first "over"
             // with its "0,0" is gone, and the second "1,1" leaves just [5,5] of four pairs. Empty
             // dimensions and chunks are kept.
             const Edits expected{{"end", {}}, {"over", {{"1,1", {{5, 5}}}, {"a", {}}}}};
             EXPECT_EQ(w.edits, expected);
         }},
        {R"({"states":{"Ann":1,"ann":{"b":1,"b":2},"Ann":[3]}})",
         [](const LoadedWorld& w) {
             // Player names that differ in case stay separate here. The rule of the later key also
             // holds inside a state, so b becomes 2.
             const std::map<std::string, Json> expected{{"Ann", value_of("[3]")},
                                                        {"ann", value_of(R"({"b":2})")}};
             EXPECT_EQ(w.states, expected);
         }},
        {R"({"drops":[{"gid":9,"d":"over","x":1,"y":2,"z":3,"item":4,"n":5,"dur":6.5,"vx":1,"vy":2,"vz":3,"pd":4},)"
         R"({"gid":3,"d":"over","x":1,"y":2,"z":3,"n":5},)"
         R"({"gid":3,"d":"end","x":1,"y":2,"z":3,"item":4,"n":5,"item":6}]})",
         [](const LoadedWorld& w) {
             // The second drop has no item and is skipped without using up a number, so the third
             // gets gid 1. Its repeated item takes the later value 6, and the first drop loses its
             // speed and pd.
             EXPECT_EQ(w.drops, (std::vector<DropInfo>{stored_info(0, "over", 1, 2, 3, 4, 5, 6.5),
                                                       stored_info(1, "end", 1, 2, 3, 6, 5)}));
         }},
        {R"({"drops":{"over":[[5,0,1,2,3],[5,200,1,2,3,9.5],[5,3,1,2]],"moon":[[1,1,1,1,1]]}})",
         [](const LoadedWorld& w) {
             // The array form is item, count, x, y, z and optionally dur. Counts are clamped to 1
             // to 64, so 0 becomes 1 and 200 becomes 64. The row with four entries lacks z and is
             // skipped, and "moon" yields no drops, although edits for that name are kept.
             EXPECT_EQ(w.drops,
                       (std::vector<DropInfo>{stored_info(0, "over", 1, 2, 3, 5, 1),
                                              stored_info(1, "over", 1, 2, 3, 5, 64, 9.5)}));
         }},
        // Dimensions in byte order, one gid sequence across them; only the
        // low 16 bits of item and count count; a sixth entry that is no
        // number means no dur; later entries are ignored.
        {R"({"drops":{"over":[[65537,65536,0,0,0]],"nether":[[3,7,0.5,1e2,-0,"x",9]],"end":[[2,64,0,0,0,1,{}]],)"
         R"("over":[[4,65,0,0,0],[4.0,1,0,0,0],[4,-1,0,0,0],[4,1,"0",0,0],"x"],"end2":[[1,1,1,1,1]],"nether2":5}})",
         [](const LoadedWorld& w) {
             // The second "over" list replaces the first, so nothing of the 65537 row remains. Of
             // its own rows just the first counts, with 65 clamped to 64; a fractional item, a
             // negative count, a text coordinate and a row that is no array are skipped one by one
             // without spoiling the others.
             EXPECT_EQ(w.drops, (std::vector<DropInfo>{stored_info(0, "end", 0, 0, 0, 2, 64, 1.0),
                                                       stored_info(1, "nether", 0.5, 100, 0, 3, 7),
                                                       stored_info(2, "over", 0, 0, 0, 4, 64)}));
         }},
        {R"({"drops":3})", no_drops},
        {R"({"drops":"many"})", no_drops},
        {R"({"drops":true})", no_drops},
        {R"({"drops":{"over":5}})", no_drops},
        {" \r\n\t{\"seed\":1} \n", seed_is(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto [loaded, warnings] = load_text(c.text);
        // Leniency is silent: a skipped drop or an ignored seed must not look like a damaged file
        // to the operator.
        EXPECT_EQ(warnings, "");
        ASSERT_TRUE(loaded);
        c.check(*loaded);
    }
}

TEST_F(WorldFile, MissingFileGivesAFreshWorldSilently) {
    auto [loaded, warnings] = load(world);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(warnings, "");
    // Here the parent path is missing as well, which counts as plain absence and not as a read
    // error.
    auto [under_a_file, more] = load(world / "inner.json");
    EXPECT_FALSE(under_a_file);
    EXPECT_EQ(more, "");
    // Loading must not create anything, neither the file nor a folder for it.
    EXPECT_TRUE(names().empty());
}

TEST_F(WorldFile, EachSaveReplacesInOneStepAndKeepsThePreviousAsBackup) {
    Hub hub = hub_at(world);
    const fs::path backup = dir / "world.json.bak";
    EXPECT_EQ(save(hub), "");
    const std::string first = read_text(world);
    EXPECT_FALSE(fs::exists(backup));  // nothing to keep before the first save

    struct stat before {};
    ASSERT_EQ(::stat(world.c_str(), &before), 0);
    hub.apply_edit("over", 1, 1, 1, 1);
    EXPECT_EQ(save(hub), "");
    const std::string second = read_text(world);
    EXPECT_NE(first, second);
    EXPECT_EQ(read_text(backup), first);
    struct stat kept {};
    ASSERT_EQ(::stat(backup.c_str(), &kept), 0);
    // The same inode shows that the backup is the former world file under another name; a copy
    // would have a new one.
    EXPECT_EQ(kept.st_ino, before.st_ino);  // the old file itself, never rewritten in place

    hub.apply_edit("over", 2, 2, 2, 2);
    EXPECT_EQ(save(hub), "");
    // One generation is kept beside the world: the third save pushes the first text out of the
    // backup.
    EXPECT_EQ(read_text(backup), second);
    EXPECT_EQ(names(), (std::vector<std::string>{"world.json", "world.json.bak"}));
}

TEST_F(WorldFile, UnreadableFileSurvivesTheSavesThatFollow) {
    write_text(world, "{broken");
    auto [loaded, warnings] = load(world);
    ASSERT_FALSE(loaded);
    write_text(world, "{broken again");
    auto [second, more] = load(world);  // within the same second: a distinct name
    ASSERT_FALSE(second);

    Hub hub = hub_at(world, 3);
    // Two saves, because the first creates the world file and the second also rotates it into the
    // backup; neither may touch the files set aside.
    EXPECT_EQ(save(hub), "");
    EXPECT_EQ(save(hub), "");
    std::vector<std::string> aside;
    for (const auto& name : names())
        if (name.find(".unreadable-") != std::string::npos) aside.push_back(read_text(dir / name));
    // Sorted by content, as the order of the names says nothing about which text was set aside
    // first.
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(aside, (std::vector<std::string>{"{broken", "{broken again"}));
    auto [fresh, none] = load(world);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->seed, 3u);
}

TEST_F(WorldFile, UnreadableFileThatCannotBeMovedIsNeverReplaced) {
    // Its new name would be longer than a file name may be.
    const fs::path long_world = dir / (std::string(240, 'w') + ".json");
    write_text(long_world, "not json");
    auto [loaded, warnings] = load(long_world);
    ASSERT_FALSE(loaded);
    const auto lines = lines_of(warnings);
    ASSERT_EQ(lines.size(), 2u) << warnings;
    EXPECT_EQ(lines[1].rfind("WARNING: The unreadable world file could not be moved aside (", 0),
              0u);

    Hub hub = hub_at(long_world);
    hub.apply_edit("over", 1, 1, 1, 1);
    // The second attempt shows that one refusal does not use up the protection: the file is still
    // spared and the hub still dirty.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failed = lines_of(save(hub));
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].rfind("WARNING: World could not be saved (", 0), 0u);
        EXPECT_TRUE(hub.dirty());
        EXPECT_EQ(read_text(long_world), "not json");
    }
    fs::remove(long_world);  // the operator took it away
    EXPECT_EQ(save(hub), "");
    EXPECT_FALSE(hub.dirty());
    EXPECT_TRUE(load(long_world).world);
}

TEST_F(WorldFile, TemporaryPathIsBesideTheWorldAndNeverTheWorldItself) {
    // The last extension is replaced by .tmp. A name that already ends in .tmp would map to
    // itself, so there the suffix is appended. A leading dot starts no extension for
    // std::filesystem, which is why .hidden gets the suffix appended too.
    const std::pair<const char*, const char*> cases[] = {
        {"world.json", "world.tmp"},    {"world", "world.tmp"},
        {"data/w.json", "data/w.tmp"},  {"a.b.json", "a.b.tmp"},
        {"world.tmp", "world.tmp.tmp"}, {"/srv/.hidden", "/srv/.hidden.tmp"},
    };
    for (const auto& [path, temp] : cases) EXPECT_EQ(world_temp_path(path), fs::path(temp));
    EXPECT_EQ(world_backup_path("data/w.json"), fs::path("data/w.json.bak"));

    // The name whose plain temporary path would be the world itself; two saves show that both the
    // world and its backup come out right.
    const fs::path tmp_world = dir / "w.tmp";
    Hub hub = hub_at(tmp_world);
    EXPECT_EQ(save(hub), "");
    hub.apply_edit("end", 0, 5, 0, 5);
    EXPECT_EQ(save(hub), "");
    EXPECT_EQ(read_text(tmp_world), document(hub));
    EXPECT_EQ(names(), (std::vector<std::string>{"w.tmp", "w.tmp.bak"}));
}

TEST_F(WorldFile, FailedSaveWarnsEveryTimeKeepsDirtyAndLeavesTheFileAlone) {
    // Each obstacle is set up by one function and cleared by the other, so the same hub can be
    // seen failing first and then recovering.
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> break_it;  // gives the world path
        std::function<void(const fs::path&)> mend;
    };
    const Case cases[] = {
        {"directory removed",
         [](const fs::path& d) {
             fs::create_directory(d / "gone");
             // Created and removed again, so that the path names a folder that no longer exists.
             fs::remove(d / "gone");
             return d / "gone" / "w.json";
         },
         [](const fs::path& d) { fs::create_directory(d / "gone"); }},
        {"temporary path taken by a directory",
         [](const fs::path& d) {
             // The inner folder makes w.tmp non-empty, so it cannot be cleared away by a simple
             // removal or replaced by a rename.
             fs::create_directories(d / "w.tmp" / "x");
             write_text(d / "w.json", "{}");
             return d / "w.json";
         },
         [](const fs::path& d) { fs::remove_all(d / "w.tmp"); }},
        {"world path taken by a directory",
         [](const fs::path& d) {
             fs::create_directories(d / "w.json" / "x");
             return d / "w.json";
         },
         [](const fs::path& d) { fs::remove_all(d / "w.json"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.break_it(dir);
        const bool had_world = fs::is_regular_file(path);
        // An empty string stands in when there was no file; the comparison below is then skipped.
        const std::string before = had_world ? read_text(path) : "";
        Hub hub = hub_at(path);
        hub.apply_edit("over", 1, 1, 1, 1);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string warnings = save(hub);
            EXPECT_NE(warnings.find("WARNING: World could not be saved ("), std::string::npos)
                << warnings;
            EXPECT_TRUE(hub.dirty());
            if (had_world) {
                EXPECT_EQ(read_text(path), before);
            }
        }
        c.mend(dir);
        EXPECT_EQ(save(hub), "");
        EXPECT_FALSE(hub.dirty());
        EXPECT_EQ(read_text(path), document(hub));
        // Empties the directory for the next case, since the cases reuse the same names.
        fs::remove_all(dir);
        fs::create_directory(dir);
    }
}

TEST_F(WorldFile, CopyForTheConsoleBackup) {
    Hub hub = hub_at(world);
    hub.apply_edit("over", 3, 3, 3, 3);
    std::string error;
    // Starts out true to show that a successful copy resets it.
    bool taken = true;
    EXPECT_TRUE(write_world_copy(hub.world_snapshot(), dir / "copy.json", taken, error)) << error;
    EXPECT_FALSE(taken);
    const std::string first = document(hub);
    EXPECT_EQ(read_text(dir / "copy.json"), first);
    EXPECT_TRUE(hub.dirty());  // a copy is not the world file
    EXPECT_FALSE(write_world_copy(hub.world_snapshot(), dir / "none" / "copy.json", taken, error));
    EXPECT_FALSE(taken);
    // The message has to name the path that failed, as the flag says just that the target was not
    // already there.
    EXPECT_NE(error.find("none"), std::string::npos) << error;
    // A copy never replaces one already there.
    hub.apply_edit("over", 4, 4, 4, 4);
    EXPECT_FALSE(write_world_copy(hub.world_snapshot(), dir / "copy.json", taken, error));
    // Sets "a file is already there" apart from other failures, so a caller can react to it, for
    // instance with another name.
    EXPECT_TRUE(taken);
    EXPECT_EQ(read_text(dir / "copy.json"), first);
    EXPECT_EQ(names(), std::vector<std::string>{"copy.json"});
}

TEST_F(WorldFile, SaveTellsWhetherTheWorldReachedTheDisk) {
    // Does not use the fixture's save(), which captures standard error itself: the test already
    // holds that capture across all three hubs, and GoogleTest allows one at a time for a stream.
    const auto save_with_line = [&](Hub& hub) {
        ::testing::internal::CaptureStdout();
        hub.save({.cause = SaveCause::console});
        rig.settle(hub);
        return ::testing::internal::GetCapturedStdout();
    };
    ::testing::internal::CaptureStderr();
    Hub saved = hub_at(world);
    saved.apply_edit("over", 1, 1, 1, 1);
    EXPECT_EQ(save_with_line(saved), "World saved: " + world.string() + "\n");
    EXPECT_FALSE(saved.dirty());
    Hub gone = hub_at(dir / "gone" / "world.json");
    gone.apply_edit("over", 1, 1, 1, 1);
    EXPECT_EQ(save_with_line(gone), "");
    EXPECT_TRUE(gone.dirty());
    // No path at all: the save prints nothing and warns of nothing, but the hub stays dirty
    // because nothing reached a disk.
    Hub unsaved({}, true, 7);
    rig.attach(unsaved);
    unsaved.apply_edit("over", 1, 1, 1, 1);
    EXPECT_EQ(save_with_line(unsaved), "");
    EXPECT_TRUE(unsaved.dirty());
    const auto warnings = lines_of(::testing::internal::GetCapturedStderr());
    // The single warning belongs to the hub whose folder is missing; the other two must add none.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("WARNING: World could not be saved (", 0), 0u);
}

// A value nested `depth` levels, arrays and objects in turn, each with
// neighbours on both sides of the deeper value: commas and keys at every depth.
std::string nested_value(std::size_t depth) {
    std::string open, close;
    for (std::size_t level = 0; level < depth; ++level) {
        if (level % 2 == 0) {
            open += "[1,";
            // Closers go in at the front, so the innermost level closes first. Depth 2 gives
            // [1,{"a":null,"b":0,"c":2.5},"x"]. There are no spaces and the keys are in byte
            // order, as the writer emits them, so the text can be searched for in a saved file.
            close.insert(0, ",\"x\"]");
        } else {
            open += "{\"a\":null,\"b\":";
            close.insert(0, ",\"c\":2.5}");
        }
    }
    return open + "0" + close;
}

TEST_F(WorldFile, TheDeepestStateAPlayerCanSendIsReadBackAndOneDeeperIsRefused) {
    const auto state_message = [](std::size_t depth) {
        return R"({"t":"state","data":)" + nested_value(depth) + "}";
    };
    // Tests both sides of the limit: one level more is refused on arrival, so such a state does
    // not get into a hub through a message.
    EXPECT_TRUE(
        std::holds_alternative<DecodeError>(decode_client_msg(state_message(state_max_depth + 1))));
    auto decoded = decode_client_msg(state_message(state_max_depth));
    ASSERT_TRUE(std::holds_alternative<ClientMsg>(decoded));
    // Points into decoded, which has to stay alive and unmoved while the pointer is used.
    const auto* state = std::get_if<client::State>(&std::get<ClientMsg>(decoded));
    ASSERT_NE(state, nullptr);

    Hub hub = hub_at(world);
    testkit::add_player(hub, 0, "Deep");
    hub.on_message(0, std::get<ClientMsg>(decoded), hub.players().at(0).outbox);
    EXPECT_EQ(save(hub), "");
    const std::string first = read_text(world);
    // The player joined as "Deep" but the state is filed under "deep". The closing brace in the
    // search text ends the states object, so nothing may follow the value.
    EXPECT_NE(first.find(R"("deep":)" + nested_value(state_max_depth) + "}"), std::string::npos);
    hub.apply_edit("over", 1, 1, 1, 1);
    EXPECT_EQ(save(hub), "");  // the deep file is now the backup
    EXPECT_EQ(read_text(world_backup_path(world)), first);
    // The backup is read as well, because it is what an operator falls back on and must not hit a
    // depth limit either.
    for (const fs::path& file : {world, world_backup_path(world)}) {
        SCOPED_TRACE(file.string());
        auto [loaded, warnings] = load(file);
        EXPECT_EQ(warnings, "");
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->states, hub.states());
    }

    // The reader's own limit: one level past what a save can write.
    std::string too_deep = R"({"states":{"deep":)" + nested_value(state_max_depth + 1) + "}}";
    auto [refused, warnings] = load_text(too_deep);
    EXPECT_FALSE(refused);
    EXPECT_NE(warnings.find("unreadable"), std::string::npos);
}

TEST_F(WorldFile, ALinkedWorldStaysALinkAndItsTargetGetsEverySave) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& link, const fs::path& target)> make;
    };
    // The relative target is resolved from the folder of the link, not from the working directory.
    // In the third case two links have to be followed before the real file is reached.
    const Case cases[] = {
        {"relative link", [](const fs::path& link,
                             const fs::path&) { fs::create_symlink("real/world.json", link); }},
        {"absolute link",
         [](const fs::path& link, const fs::path& target) { fs::create_symlink(target, link); }},
        {"link to a link",
         [](const fs::path& link, const fs::path& target) {
             fs::create_symlink(target, target.parent_path() / "middle.json");
             fs::create_symlink("real/middle.json", link);
         }},
    };
    const fs::path target = dir / "real" / "world.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(dir / "real");
        c.make(world, target);
        Hub hub = hub_at(world);
        // The link dangles at this point, so the save has to work out the target's path without
        // the target existing.
        EXPECT_EQ(save(hub), "");  // the first save: no target yet
        const std::string first = read_text(target);
        hub.apply_edit("over", 1, 1, 1, 1);
        EXPECT_EQ(save(hub), "");
        // symlink_status looks at the link itself. A rename onto the link's own path would have
        // turned it into a regular file.
        EXPECT_EQ(fs::symlink_status(world).type(), fs::file_type::symlink);
        EXPECT_EQ(read_text(target), document(hub));
        EXPECT_EQ(read_text(dir / "real" / "world.json.bak"), first);
        // The backup and the temporary file belong beside the target, so nothing but the link and
        // the folder may appear here.
        EXPECT_EQ(names(), (std::vector<std::string>{"real", "world.json"}));
        auto [loaded, warnings] = load(world);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->edits, hub.edits());

        // An unreadable target is moved aside; the link stays for the next save.
        write_text(target, "{broken");
        auto [unreadable, more] = load(world);
        EXPECT_FALSE(unreadable);
        EXPECT_NE(more.find("kept as " + (dir / "real").string() + "/world.json.unreadable-"),
                  std::string::npos)
            << more;
        EXPECT_EQ(save(hub), "");
        EXPECT_EQ(fs::symlink_status(world).type(), fs::file_type::symlink);
        EXPECT_EQ(read_text(target), document(hub));
        fs::remove_all(dir);
        fs::create_directory(dir);
    }

    // A loop leads nowhere: the save fails and the links stay.
    fs::create_symlink("b.json", world);
    // Closes the circle: world.json points to b.json and b.json back to world.json.
    fs::create_symlink("world.json", dir / "b.json");
    Hub hub = hub_at(world);
    EXPECT_NE(save(hub).find("WARNING: World could not be saved ("), std::string::npos);
    EXPECT_EQ(fs::symlink_status(world).type(), fs::file_type::symlink);
}

TEST(WorldLine, TheThreeStartUpTexts) {
    LoadedWorld loaded;
    loaded.states["a"] = Json{};
    loaded.drops.resize(3);
    // No path means persistence is off, and a null world means nothing was loaded; the two
    // arguments together select the text.
    EXPECT_EQ(world_line(std::nullopt, nullptr),
              "World persistence OFF (\"world\": \"\") \u2013 RAM only");
    EXPECT_EQ(world_line(fs::path("conf/world.json"), nullptr),
              "World file: conf/world.json (will be saved automatically)");
    EXPECT_EQ(world_line(fs::path("conf/world.json"), &loaded),
              "World loaded: conf/world.json (1 player states, 3 drops)");
    // When saves cannot work, the line says why instead.
    const std::string why = "its folder conf/ could not be created: Not a directory";
    // Without a loaded world the reason takes the place of the promise of automatic saving; with
    // one, as below, it follows the counts after a semicolon.
    EXPECT_EQ(world_line(fs::path("conf/world.json"), nullptr, &why),
              "World file: conf/world.json (cannot be saved: " + why + ")");
    EXPECT_EQ(
        world_line(fs::path("conf/world.json"), &loaded, &why),
        "World loaded: conf/world.json (1 player states, 3 drops; cannot be saved: " + why + ")");
}

TEST(ParseWorld, FaultNamesLineAndColumn) {
    auto parsed = parse_world("{\n  \"edits\": {\"over\": {\"0,0\": [[1, 70000]]}}\n}");
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find("block id"), std::string::npos);
    EXPECT_NE(std::get<std::string>(parsed).find("line 2 column"), std::string::npos)
        << std::get<std::string>(parsed);
}

}  // namespace
}  // namespace tessaly
