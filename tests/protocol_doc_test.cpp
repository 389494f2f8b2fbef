// docs/protocol.md, the protocol as client writers read it, against the
// codec: every message type of each direction has its section there with an
// example the codec reads as that type, it names no type the codec lacks,
// and every deny text is listed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "game/admission.hpp"
#include "protocol/client_msg.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/server_msg.hpp"

#ifndef TESSALY_PROTOCOL_DOC
#error "TESSALY_PROTOCOL_DOC must name docs/protocol.md"
#endif

namespace tessaly {
namespace {

std::string read_doc() {
    std::ifstream file(TESSALY_PROTOCOL_DOC);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The text under a "## " heading, up to the next one.
std::string section(const std::string& doc, std::string_view heading) {
    const std::string start = "\n## " + std::string(heading) + "\n";
    const auto begin = doc.find(start);
    if (begin == std::string::npos) return {};
    const auto end = doc.find("\n## ", begin + start.size());
    return doc.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

struct Entry {
    std::string tag;
    std::vector<std::string> examples;  // the ```json blocks under its heading
};

// Each "### `"t":"TAG"`" heading of a section, with its examples.
std::vector<Entry> entries(const std::string& text) {
    const std::string open = "\n### `\"t\":\"", block = "\n```json\n";
    std::vector<Entry> found;
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const auto tag_begin = at + open.size();
        Entry entry{text.substr(tag_begin, text.find('"', tag_begin) - tag_begin), {}};
        const auto next = text.find("\n### ", tag_begin);
        for (auto b = text.find(block, tag_begin); b < next; b = text.find(block, b + 1)) {
            const auto body = b + block.size();
            entry.examples.push_back(text.substr(body, text.find("\n```", body) - body));
        }
        found.push_back(std::move(entry));
    }
    return found;
}

std::string tag_of_json(const std::string& text) {
    auto parsed = parse_json(text);
    const auto* node = std::get_if<JsonNode>(&parsed);
    const auto* members = node ? node->as_object() : nullptr;
    if (!members || members->empty() || members->front().first != "t") return "(no leading \"t\")";
    const std::string* tag = members->front().second.as_string();
    return tag ? *tag : "(not a string)";
}

bool spaced_outside_strings(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            return true;
        }
    }
    return false;
}

TEST(ProtocolDoc, NamesEveryClientMessageWithAnExampleTheDecoderReads) {
    const std::string client = section(read_doc(), "Messages from the client");
    ASSERT_FALSE(client.empty()) << "no \"Messages from the client\" in " TESSALY_PROTOCOL_DOC;
    std::set<std::string> codec;
    for (std::size_t i = 0; i < std::variant_size_v<ClientMsg>; ++i)
        codec.emplace(client_msg_tag(i));

    std::set<std::string> documented;
    for (const Entry& entry : entries(client)) {
        SCOPED_TRACE(entry.tag);
        EXPECT_TRUE(codec.contains(entry.tag)) << "documented, but the decoder knows no such type";
        documented.insert(entry.tag);
        ASSERT_FALSE(entry.examples.empty());
        for (const std::string& example : entry.examples) {
            const auto decoded = decode_client_msg(example);
            const auto* msg = std::get_if<ClientMsg>(&decoded);
            ASSERT_TRUE(msg) << example << ": " << std::get<DecodeError>(decoded).what;
            EXPECT_EQ(client_msg_tag(msg->index()), entry.tag) << example;
        }
    }
    EXPECT_EQ(documented, codec);
}

TEST(ProtocolDoc, NamesEveryServerMessageWithAnExampleOfItsForm) {
    const std::string server = section(read_doc(), "Messages from the server");
    ASSERT_FALSE(server.empty()) << "no \"Messages from the server\" in " TESSALY_PROTOCOL_DOC;
    std::set<std::string> codec(server_msg_tags.begin(), server_msg_tags.end());
    codec.emplace(snap_tag);

    std::set<std::string> documented;
    for (const Entry& entry : entries(server)) {
        SCOPED_TRACE(entry.tag);
        EXPECT_TRUE(codec.contains(entry.tag)) << "documented, but the encoder writes no such type";
        documented.insert(entry.tag);
        ASSERT_FALSE(entry.examples.empty());
        for (const std::string& example : entry.examples) {
            EXPECT_EQ(tag_of_json(example), entry.tag) << example;
            EXPECT_FALSE(spaced_outside_strings(example))
                << "the server writes no white space: " << example;
        }
    }
    EXPECT_EQ(documented, codec);
}

TEST(ProtocolDoc, ListsEveryDenyText) {
    const std::string denies = section(read_doc(), "Deny texts");
    ASSERT_FALSE(denies.empty());
    for (const DenyReason reason :
         {DenyReason::whitelist, DenyReason::password, DenyReason::name_playing,
          DenyReason::throttled, DenyReason::full, DenyReason::banned, DenyReason::address_full,
          DenyReason::new_names}) {
        const std::string text(deny_text(reason));
        EXPECT_NE(denies.find("`" + text + "`"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tessaly
