// Durations, look-alike names, network bans and the whitelist's edit of the
// configuration file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/whitelist_edit.hpp"
#include "game/network_bans.hpp"
#include "protocol/name_skeleton.hpp"
#include "protocol/time_text.hpp"
#include "server/stop_countdown.hpp"

namespace tessaly {
namespace {

using std::chrono::seconds;

TEST(Durations, AWholeNumberAndOneUnitUpToTenYears) {
    // The upper bound is inclusive: 3650 * 86400 = 315360000 seconds passes and one day more does
    // not. Zero is refused too, as are a missing number or unit, a sign, a fraction, a capital
    // unit and stray characters. The nine-digit case comes to about 8.6e13 seconds, too much for
    // 32 bits, and must be refused rather than wrap.
    const std::pair<const char*, std::optional<seconds>> cases[] = {
        {"30s", seconds(30)},    {"10m", seconds(600)},         {"2h", seconds(7200)},
        {"7d", seconds(604800)}, {"3650d", seconds(315360000)}, {"0s", std::nullopt},
        {"3651d", std::nullopt}, {"999999999d", std::nullopt},  {"10", std::nullopt},
        {"m", std::nullopt},     {"-5m", std::nullopt},         {"1.5h", std::nullopt},
        {"10M", std::nullopt},   {" 10m", std::nullopt},        {"10mm", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, span] : cases) EXPECT_EQ(parse_duration(text), span) << text;
}

TEST(NameSkeletons, LookAlikesOfEveShareItsSkeletonAndOtherNamesDoNot) {
    const std::string eve = name_skeleton("Eve");
    for (const char* alike : {"eve", "EVE", "Ev\u200be", "\u0415ve", "\uff25ve", "Eve\u0301",
                              "E\u0301ve", "\u200bEve\u2060"})
        EXPECT_EQ(name_skeleton(alike), eve) << alike;
    // One letter changed, dropped or added in front or behind must still give another skeleton.
    for (const char* other : {"Evan", "Eva", "Ev", "Eves", "Steve"})
        EXPECT_NE(name_skeleton(other), eve) << other;
    // Marks that are vowels in their script tell names apart.
    EXPECT_NE(name_skeleton("\u0915\u0941\u092e"), name_skeleton("\u0915\u092e"));
    EXPECT_EQ(name_skeleton(""), "");
}

TEST(NetworkBans, EachAddressMatchesTheLongestNetworkHoldingItInItsOwnFamily) {
    NetworkBans bans;
    bans.rebuild({{"203.0.113.0/24", {}},
                  {"203.0.0.0/16", {}},
                  {"2001:db8:1::/64", {}},
                  {"10.0.0.0/8", {}},
                  {"fe80::/10", {}}});
    // A null network means that no ban applies. The ::ffff: address is IPv4 written as IPv6 and
    // has to match the IPv4 network.
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.7", "203.0.113.0/24"},
        {"203.0.114.1", "203.0.0.0/16"},
        {"::ffff:203.0.113.9", "203.0.113.0/24"},
        {"10.255.0.1", "10.0.0.0/8"},
        {"2001:db8:1::5", "2001:db8:1::/64"},
        {"2001:db8:1:0:ffff::1", "2001:db8:1::/64"},
        {"febf::1", "fe80::/10"},
        {"2001:db8:2::1", nullptr},
        {"204.0.113.7", nullptr},
        {"::1", nullptr},
        {"11.0.0.1", nullptr},
    };
    for (const auto& [address, network] : cases) {
        const std::string* found = bans.find(boost::asio::ip::make_address(address));
        if (network) {
            ASSERT_TRUE(found) << address;
            EXPECT_EQ(*found, network) << address;
        } else {
            // The message is built only when the check fails, so found is not null when it is
            // dereferenced here.
            EXPECT_FALSE(found) << address << " in " << *found;
        }
    }
    // A prefix of length 0 holds every IPv6 address, yet an IPv4 one must not match it.
    NetworkBans everyone;
    everyone.rebuild({{"::/0", {}}});
    EXPECT_TRUE(everyone.find(boost::asio::ip::make_address("::1")));
    EXPECT_FALSE(everyone.find(boost::asio::ip::make_address("127.0.0.1")));
}

TEST(StopCountdown, WarnsAtEachMinuteAt30And10AndTheLastFive) {
    std::vector<int> warned;
    // Starting above two minutes takes in two whole-minute marks, 120 and 60; 125 itself gives no
    // warning.
    for (int left = 125; left >= 1; --left)
        if (stop_warned_at(left)) warned.push_back(left);
    EXPECT_EQ(warned, (std::vector<int>{120, 60, 30, 10, 5, 4, 3, 2, 1}));
    EXPECT_EQ(stop_warning(60, "update"), "Server stopping in 60 s: update");
    // Without a reason the colon goes as well.
    EXPECT_EQ(stop_warning(5, ""), "Server stopping in 5 s");
}

TEST(WhitelistEdit, ChangesOnlyTheWhitelistsTextInTheFilesOwnLayout) {
    const std::string file =
        "{\n  \"port\": 8080,\n  \"seed\": \"x\",\n  \"whitelist\": {\n    \"Alice\": "
        "\"a\\u0021\",\n"
        "    \"bob\": \"b\"\n  },\n  \"motd\": \"hi\"\n}\n";
    struct Case {
        WhitelistChange change;
        const char* name;
        const char* password;
        const char* whitelist;  // the object's new text; null: refused
    };
    // Names match whatever their case: "ALICE" is refused as already there, and a new password for
    // "Bob" goes to "bob", whose spelling stays. A quote in a password is escaped.
    const Case cases[] = {
        {WhitelistChange::add, "Carol", "c d",
         "{\n    \"Alice\": \"a\\u0021\",\n    \"bob\": \"b\",\n    \"Carol\": \"c d\"\n  }"},
        {WhitelistChange::add, "ALICE", "x", nullptr},
        {WhitelistChange::remove, "alice", "", "{\n    \"bob\": \"b\"\n  }"},
        {WhitelistChange::remove, "dave", "", nullptr},
        {WhitelistChange::password, "Bob", "q\"",
         "{\n    \"Alice\": \"a\\u0021\",\n    \"bob\": \"q\\\"\"\n  }"},
        {WhitelistChange::password, "dave", "q", nullptr},
    };
    // Searching for the brace together with "Alice" skips the file's own opening brace.
    const std::string before = file.substr(0, file.find("{\n    \"Alice"));
    // The 4 steps over the newline, two spaces and closing brace, so after begins at the comma.
    const std::string after = file.substr(file.find("\n  },") + 4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EditedConfig edited = edit_whitelist(file, c.change, c.name, c.password);
        if (!c.whitelist) {
            EXPECT_FALSE(edited.text);
            EXPECT_FALSE(edited.error.empty());
            continue;
        }
        ASSERT_TRUE(edited.text) << edited.error;
        EXPECT_EQ(*edited.text, before + c.whitelist + after);
    }
    // Removing the last entry leaves an empty object and keeps the key. The inner result is a
    // temporary that lives until the outer call returns.
    const auto both_gone =
        edit_whitelist(*edit_whitelist(file, WhitelistChange::remove, "Alice").text,
                       WhitelistChange::remove, "bob");
    ASSERT_TRUE(both_gone.text);
    EXPECT_EQ(*both_gone.text, before + "{}" + after);
}

TEST(WhitelistEdit, AddsTheKeyWhenAbsentAndRefusesAnInvalidFile) {
    // A null whitelist counts as absent and is replaced in place. An entry added to a filled
    // one-line object stays on that line, while an empty object is opened over several.
    const std::pair<const char*, const char*> cases[] = {
        {"{\n  \"port\": 8080\n}\n",
         "{\n  \"port\": 8080,\n  \"whitelist\": {\n    \"Ann\": \"pw\"\n  }\n}\n"},
        {"{}", "{\n  \"whitelist\": {\n    \"Ann\": \"pw\"\n  }\n}"},
        {"{\"whitelist\": null, \"open\": false}",
         "{\"whitelist\": {\n  \"Ann\": \"pw\"\n}, \"open\": false}"},
        {"{\"whitelist\": {}}", "{\"whitelist\": {\n  \"Ann\": \"pw\"\n}}"},
        {"{\"whitelist\": {\"x\": \"y\"}}", "{\"whitelist\": {\"x\": \"y\", \"Ann\": \"pw\"}}"},
    };
    for (const auto& [file, expected] : cases) {
        const auto edited = edit_whitelist(file, WhitelistChange::add, "Ann", "pw");
        ASSERT_TRUE(edited.text) << file << ": " << edited.error;
        EXPECT_EQ(*edited.text, expected) << file;
    }
    // A trailing comma, a list where an object belongs, at the top or as the whitelist, and a
    // repeated key are all refused with the same opening words.
    for (const char* bad :
         {"{\"port\": 8080,}", "{\"whitelist\": []}", "[]", "{\"port\": 1, \"port\": 2}"}) {
        const auto edited = edit_whitelist(bad, WhitelistChange::add, "Ann", "pw");
        EXPECT_FALSE(edited.text) << bad;
        EXPECT_TRUE(edited.error.starts_with("is not valid JSON (")) << bad << ": " << edited.error;
    }
}

}  // namespace
}  // namespace tessaly
