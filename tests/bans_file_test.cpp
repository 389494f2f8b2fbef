#include "disk/bans_file.hpp"
#include "protocol/unicode.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <sstream>

#include "game_test_support.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BansFile, LoadsWhatIsThereAndRefusesWhatCannotBeUsed) {
    struct Case {
        const char* what;
        std::optional<std::string> text;  // nothing: no file at all
        std::optional<Bans> bans;         // nothing: the start is refused
        std::string fault = {};           // a part of the one line printed
    };
    Bans ann;
    ann.names["ann"] = NameBan{"Ann", "griefing", "2026-12-21T14:03:07Z"};
    ann.addresses["203.0.113.7"] = AddressBan{"spam", "2026-12-21T14:03:08Z"};
    Bans hand_written;
    hand_written.names["abcdefghijklmnop"] = NameBan{"ABCDEFGHIJKLMNOPQ", "", ""};
    hand_written.names["zoë"] = NameBan{"ZOË", "", ""};
    hand_written.addresses["10.0.0.1"] = AddressBan{};
    hand_written.addresses["2001:db8::1"] = AddressBan{};
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, Bans{}},
        {"empty object", "{}", Bans{}},
        {"null lists count as absent", R"({"names":null,"addresses":null})", Bans{}},
        {"both lists",
         R"({"names":{"ann":{"name":"Ann","reason":"griefing","at":"2026-12-21T14:03:07Z"}},)"
         R"("addresses":{"203.0.113.7":{"reason":"spam","at":"2026-12-21T14:03:08Z","x":[1]}},"v":2})",
         ann},
        {"keys as a joining player's and the system's forms",
         R"({"names":{"ABCDEFGHIJKLMNOPQ":{},"ZOË":{"reason":null}},)"
         R"("addresses":{"::ffff:10.0.0.1":{},"2001:DB8:0::1":{}}})",
         hand_written},
        {"not JSON", R"({"names":{},})", std::nullopt, "is not valid JSON (syntax error"},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "byte-order mark at line 1 column 1"},
        {"not an object", "[]", std::nullopt, "must hold one JSON object"},
        {"names not an object", R"({"names":["ann"]})", std::nullopt, "\"names\" must be an object"},
        {"a ban not an object", R"({"names":{"ann":"griefing"}})", std::nullopt,
         "the ban of \"ann\" in \"names\" must be an object"},
        {"reason not a string", R"({"addresses":{"10.0.0.1":{"reason":1}}})", std::nullopt,
         "\"reason\" must be a string in the ban of \"10.0.0.1\" in \"addresses\""},
        {"not an address", R"({"addresses":{"10.0.0.256":{}}})", std::nullopt,
         "\"10.0.0.256\" in \"addresses\" is not an IP address"},
        {"a list given twice", R"({"names":{},"names":{}})", std::nullopt, "\"names\" given twice"},
        {"a ban's key given twice", R"({"names":{"ann":{"at":"","at":""}}})", std::nullopt,
         "\"at\" given twice in the ban of \"ann\" in \"names\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir.path() / "bans.json";
        if (c.text) put(path, *c.text);
        std::ostringstream err;
        const auto loaded = load_bans(path, err);
        EXPECT_EQ(loaded, c.bans);
        const std::string line = err.str();
        if (c.bans) {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_TRUE(line.starts_with("WARNING: " + path.string() + " ")) << line;
            EXPECT_NE(line.find(c.fault), std::string::npos) << line;
            EXPECT_TRUE(line.ends_with(", then start it again\n")) << line;
            EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        }
    }
}

TEST(BansFile, AnUnreadableFileStopsTheStartToo) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
        // A bans file gone astray, not a first start with nobody banned.
        {"a link to nothing", [](const fs::path& p) { fs::create_symlink("moved/bans.json", p); },
         "a link to moved/bans.json, which does not exist"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.make(dir.path() / "bans.json");
        std::ostringstream err;
        EXPECT_EQ(load_bans(dir.path() / "bans.json", err), std::nullopt) << c.what;
        EXPECT_NE(err.str().find("bans.json could not be read (" + c.reason + ")"), std::string::npos)
            << err.str();
        EXPECT_NE(err.str().find("the server does not start"), std::string::npos) << err.str();
    }
    TempDir dir;
    std::ostringstream err;
    EXPECT_EQ(load_bans(dir.path() / "bans.json", err), Bans{}) << "nothing there: nobody banned yet";
    EXPECT_EQ(err.str(), "");
}

TEST(BansFile, WritesACompactDocumentItReadsBackOwnerOnly) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    put(path, "old");
    ::chmod(path.c_str(), 0644);
    Bans bans;
    bans.names["ann"] = NameBan{"Ann", "grief \"ing\"", "2026-12-21T14:03:07Z"};
    bans.names[""] = NameBan{};
    bans.addresses["::1"] = AddressBan{"", "2026-12-21T14:03:08Z"};
    std::string error;
    ASSERT_TRUE(write_bans_file(path, bans_document(bans), error)) << error;
    EXPECT_EQ(contents(path),
              R"({"addresses":{"::1":{"at":"2026-12-21T14:03:08Z"}},"names":{"":{"name":""},)"
              R"("ann":{"at":"2026-12-21T14:03:07Z","name":"Ann","reason":"grief \"ing\""}}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "bans.json.tmp"));
    std::ostringstream err;
    EXPECT_EQ(load_bans(path, err), bans);

    // A shown name of sixteen characters whose lower case is seventeen.
    const std::string dotted = "\u0130" + std::string(15, 'A');
    Bans longer;
    longer.names[to_lower_full(dotted)] = NameBan{dotted, "", ""};
    ASSERT_TRUE(write_bans_file(path, bans_document(longer), error)) << error;
    EXPECT_EQ(load_bans(path, err), longer) << "read back under the key it was banned by";

    // A folder that cannot take the file: the reason, and the old file stays.
    EXPECT_FALSE(write_bans_file(dir.path() / "none" / "bans.json", "{}", error));
    EXPECT_NE(error.find("none"), std::string::npos) << error;
}

TEST(BansFile, AddressKeysAndTimes) {
    EXPECT_EQ(ban_address_key("203.0.113.7"), "203.0.113.7");
    EXPECT_EQ(ban_address_key("::ffff:203.0.113.7"), "203.0.113.7");
    EXPECT_EQ(ban_address_key("2001:DB8:0:0::1"), "2001:db8::1");
    EXPECT_EQ(ban_address_key("::1"), "::1");
    for (const char* text : {"", "localhost", "203.0.113", "1.2.3.4 ", "1.2.3.4/8"})
        EXPECT_EQ(ban_address_key(text), std::nullopt) << text;
    EXPECT_EQ(ban_time_text(std::chrono::system_clock::from_time_t(1797775387)),
              "2026-12-20T14:03:07Z");
    EXPECT_EQ(bans_path_for("conf/server.json"), fs::path("conf/bans.json"));
    EXPECT_EQ(bans_path_for("server-config.json"), fs::path("bans.json"));
}

}  // namespace
}  // namespace tessaly
