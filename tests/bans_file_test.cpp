/*
 * Checks how bans are read from disk, written back and keyed, by comparing whole Bans values,
 * exact file text and parts of the printed messages. Loading returns an optional: a missing file
 * gives empty Bans, while a file that cannot be used gives nothing and puts a warning on the
 * stream passed in. The writing test goes full circle, from Bans through bans_document and
 * write_bans_file to load_bans, so both sides must agree on the keys. The last test calls the key,
 * time and path helpers directly.
 */
#include "disk/bans_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "game_test_support.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Binary mode keeps the bytes as given, which the byte-order mark case relies on. The unnamed
// stream is destroyed at the end of the statement, so the text is flushed and the file closed
// before a test loads it.
void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file without translating line ends, so a test can compare it byte for byte. A
// file that cannot be opened gives an empty string, not a failure.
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
        // Each refused case must set this: an empty text is found in any line, so the search below
        // would then prove nothing.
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
    Bans timed;
    timed.names["ann"] = NameBan{"Ann", "", "", "2027-01-01T00:00:00Z"};
    timed.networks["203.0.113.0/24"] = AddressBan{"flood", ""};
    timed.networks["2001:db8:1::/64"] = AddressBan{};
    timed.addresses["10.0.0.1"] = AddressBan{};
    timed.mutes["bob"] = NameBan{"Bob", "spam", "", "2027-01-01T00:00:00Z"};
    // Members the loader does not know, such as "x" and "v" below, must be passed over, while a
    // known member of the wrong kind or given twice refuses the whole file.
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
        {"names not an object", R"({"names":["ann"]})", std::nullopt,
         "\"names\" must be an object"},
        {"a ban not an object", R"({"names":{"ann":"griefing"}})", std::nullopt,
         "the ban of \"ann\" in \"names\" must be an object"},
        {"reason not a string", R"({"addresses":{"10.0.0.1":{"reason":1}}})", std::nullopt,
         "\"reason\" must be a string in the ban of \"10.0.0.1\" in \"addresses\""},
        {"not an address", R"({"addresses":{"10.0.0.256":{}}})", std::nullopt,
         "\"10.0.0.256\" in \"addresses\" is not an IP address"},
        {"a list given twice", R"({"names":{},"names":{}})", std::nullopt, "\"names\" given twice"},
        {"a ban's key given twice", R"({"names":{"ann":{"at":"","at":""}}})", std::nullopt,
         "\"at\" given twice in the ban of \"ann\" in \"names\""},
        {"timed bans, networks and mutes",
         R"({"names":{"ann":{"name":"Ann","until":"2027-01-01T00:00:00Z"}},)"
         R"("networks":{"203.0.113.9/24":{"reason":"flood"},"2001:DB8:1::/64":{},"10.0.0.1/32":{}},)"
         R"("mutes":{"bob":{"name":"Bob","until":"2027-01-01T00:00:00Z","reason":"spam"}}})",
         timed},
        {"an end that cannot be read", R"({"mutes":{"bob":{"until":"tomorrow"}}})", std::nullopt,
         "\"until\" must be a time such as 2026-12-21T14:03:07Z in the ban of \"bob\" in "
         "\"mutes\""},
        {"not a network", R"({"networks":{"10.0.0.0/33":{}}})", std::nullopt,
         "\"10.0.0.0/33\" in \"networks\" is not an IP network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so the missing file case cannot find a file put there by
        // another.
        TempDir dir;
        const fs::path path = dir.path() / "bans.json";
        if (c.text) put(path, *c.text);
        std::ostringstream err;
        const auto loaded = load_bans(path, err);
        EXPECT_EQ(loaded, c.bans);
        const std::string line = err.str();
        // A good load prints nothing at all, even where keys were changed on the way in.
        if (c.bans) {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_TRUE(line.starts_with("WARNING: " + path.string() + " ")) << line;
            EXPECT_NE(line.find(c.fault), std::string::npos) << line;
            EXPECT_TRUE(line.ends_with(", then start it again\n")) << line;
            // Together with the ending checked above, one line break in all means that it is the
            // last character and the message stays on a single line.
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
    // Both paths exist as directory entries but yield no text. The link's target is relative to
    // the folder holding the link, where no "moved" is made, so it leads nowhere.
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
        EXPECT_NE(err.str().find("bans.json could not be read (" + c.reason + ")"),
                  std::string::npos)
            << err.str();
        EXPECT_NE(err.str().find("the server does not start"), std::string::npos) << err.str();
    }
    // The counterpart to the link: with no entry of that name the load succeeds and stays silent.
    TempDir dir;
    std::ostringstream err;
    EXPECT_EQ(load_bans(dir.path() / "bans.json", err), Bans{})
        << "nothing there: nobody banned yet";
    EXPECT_EQ(err.str(), "");
}

TEST(BansFile, WritesACompactDocumentItReadsBackOwnerOnly) {
    TempDir dir;
    const fs::path path = dir.path() / "bans.json";
    // An older file with other text and wider permissions is put in place first, so the checks
    // below show that neither survives the write.
    put(path, "old");
    ::chmod(path.c_str(), 0644);
    Bans bans;
    // The quotes in the reason must be escaped on writing and restored on reading.
    bans.names["ann"] = NameBan{"Ann", "grief \"ing\"", "2026-12-21T14:03:07Z"};
    bans.names[""] = NameBan{};
    bans.addresses["::1"] = AddressBan{"", "2026-12-21T14:03:08Z"};
    std::string error;
    ASSERT_TRUE(write_bans_file(path, bans_document(bans), error)) << error;
    // Members come out sorted by key, so "addresses" precedes "names" and "at" precedes "name".
    // Empty reasons and times are left out, but a name is written even when empty.
    EXPECT_EQ(contents(path),
              R"({"addresses":{"::1":{"at":"2026-12-21T14:03:08Z"}},"names":{"":{"name":""},)"
              R"("ann":{"at":"2026-12-21T14:03:07Z","name":"Ann","reason":"grief \"ing\""}}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: 0600, not the
    // 0644 set before.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "bans.json.tmp"));
    std::ostringstream err;
    EXPECT_EQ(load_bans(path, err), bans);

    // Networks, mutes and ends appear only once used, each in its key's place.
    bans.names["ann"].until = "2027-01-01T00:00:00Z";
    bans.networks["10.0.0.0/8"] = AddressBan{"", "", "2027-01-02T00:00:00Z"};
    bans.mutes["bob"] = NameBan{"Bob", "", "", ""};
    ASSERT_TRUE(write_bans_file(path, bans_document(bans), error)) << error;
    EXPECT_EQ(
        contents(path),
        R"({"addresses":{"::1":{"at":"2026-12-21T14:03:08Z"}},"mutes":{"bob":{"name":"Bob"}},)"
        R"("names":{"":{"name":""},"ann":{"at":"2026-12-21T14:03:07Z","name":"Ann",)"
        R"("reason":"grief \"ing\"","until":"2027-01-01T00:00:00Z"}},)"
        R"("networks":{"10.0.0.0/8":{"until":"2027-01-02T00:00:00Z"}}})");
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
    // An IPv4 address in its IPv6-mapped form shares one key with the plain form, so a ban holds
    // for both spellings.
    EXPECT_EQ(ban_address_key("::ffff:203.0.113.7"), "203.0.113.7");
    EXPECT_EQ(ban_address_key("2001:DB8:0:0::1"), "2001:db8::1");
    EXPECT_EQ(ban_address_key("::1"), "::1");
    // The whole text must be one address: a trailing space or a prefix length is refused, not
    // trimmed.
    for (const char* text : {"", "localhost", "203.0.113", "1.2.3.4 ", "1.2.3.4/8"})
        EXPECT_EQ(ban_address_key(text), std::nullopt) << text;
    EXPECT_EQ(ban_time_text(std::chrono::system_clock::from_time_t(1797775387)),
              "2026-12-20T14:03:07Z");
    EXPECT_EQ(parse_ban_time("2026-12-20T14:03:07Z"),
              std::chrono::system_clock::from_time_t(1797775387));
    // Each text breaks one rule: empty, a space for the T, a day February lacks, hour 24, no Z,
    // and a sign in the year that still leaves it four characters long.
    for (const char* text : {"", "2026-12-20 14:03:07Z", "2026-02-30T00:00:00Z",
                             "2026-12-20T24:00:00Z", "2026-12-20T14:03:07", "+026-12-20T14:03:07Z"})
        EXPECT_EQ(parse_ban_time(text), std::nullopt) << text;
    // A mapped prefix counts 96 bits before the IPv4 part, so /104 becomes 104 - 96 = 8. Prefixes
    // of full length, /32 and /128, give no key because they name one address, not a network.
    const std::pair<const char*, std::optional<std::string>> networks[] = {
        {"203.0.113.77/24", "203.0.113.0/24"},
        {"2001:DB8:1::9/64", "2001:db8:1::/64"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::/0", "::/0"},
        {"10.0.0.1/32", std::nullopt},
        {"::1/128", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"10.0.0.0/33", std::nullopt},
        {"ann/8", std::nullopt},
    };
    for (const auto& [text, key] : networks) EXPECT_EQ(ban_network_key(text), key) << text;
    // The bans file sits beside the configuration file whatever that is called; a bare file name
    // gives a bare "bans.json".
    EXPECT_EQ(bans_path_for("conf/server.json"), fs::path("conf/bans.json"));
    EXPECT_EQ(bans_path_for("server-config.json"), fs::path("bans.json"));
}

}  // namespace
}  // namespace tessaly
