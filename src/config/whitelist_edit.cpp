/*
 * Rewrites a configuration text so that its whitelist gains, loses or changes an entry. The JSON
 * tree gives the members' names and member_spans() gives their places in the text, and the two
 * lists are walked with one index. Entries that stay are copied as written, the object is put
 * together again in its old layout, and it is spliced into a copy of the text. That copy must
 * parse as a configuration before it is returned; a refusal carries a reason and no text.
 */
#include "config/whitelist_edit.hpp"

#include <variant>
#include <vector>

#include "config/config.hpp"
#include "config/member_spans.hpp"
#include "protocol/json_tree.hpp"
#include "protocol/json_writer.hpp"
#include "protocol/unicode.hpp"

namespace tessaly {

namespace {

// The offset just past the string whose opening quote is at `at`.
std::size_t string_end(std::string_view json, std::size_t at) {
    for (std::size_t i = at + 1; i < json.size(); ++i) {
        if (json[i] == '\\')
            ++i;
        else if (json[i] == '"')
            return i + 1;
    }
    return json.size();
}

// The offset just past the value that begins at `at` (a text that parsed).
std::size_t value_end(std::string_view json, std::size_t at) {
    if (at >= json.size()) return json.size();
    if (json[at] == '"') return string_end(json, at);
    if (json[at] != '{' && json[at] != '[') {
        std::size_t i = at;
        while (i < json.size() && json.find_first_of(",]} \t\r\n", i) != i) ++i;
        return i;
    }
    // The bracket at `at` is itself counted first, so the depth is back at zero only at the
    // bracket that closes it.
    int depth = 0;
    for (std::size_t i = at; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            // string_end() is already past the closing quote and the loop adds one more, hence the
            // minus one.
            i = string_end(json, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return json.size();
}

// The white space between the start of its line and `at`, when nothing else is there.
std::string indent_before(std::string_view json, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && (json[start - 1] == ' ' || json[start - 1] == '\t')) --start;
    // Something other than blanks stands before `at` on its line, as in {"a": 1}. The empty result
    // is the same as for a member that starts its line without an indent.
    if (start > 0 && json[start - 1] != '\n') return {};
    return std::string(json.substr(start, at - start));
}

std::string quoted(std::string_view text) {
    std::string out;
    JsonWriter(out).string(text);
    return out;
}

// Joins finished member texts. Multi-line, `inner` indents each member and `outer` the closing
// brace; otherwise neither is used and all stands on one line.
std::string object_text(const std::vector<std::string>& members, bool multi_line,
                        const std::string& outer, const std::string& inner) {
    if (members.empty()) return "{}";
    std::string out = multi_line ? "{\n" + inner : "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += multi_line ? ",\n" + inner : ", ";
        out += members[i];
    }
    out += multi_line ? "\n" + outer + "}" : "}";
    return out;
}

}  // namespace

EditedConfig edit_whitelist(std::string_view text, WhitelistChange change, std::string_view name,
                            std::string_view password) {
    if (auto parsed = parse_file_config(text); std::holds_alternative<std::string>(parsed))
        return {std::nullopt, "is not valid JSON (" + std::get<std::string>(parsed) + ")"};
    const JsonNode root = std::get<JsonNode>(parse_json(text));
    const JsonMembers& members = *root.as_object();
    const std::size_t root_at = document_start(text);
    const auto spans = member_spans(text, root_at);
    // The code below uses one index for both lists, so a difference in length could pair a name
    // with another member's text.
    if (spans.size() != members.size()) return {std::nullopt, "could not be read back"};

    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].first == "whitelist") found = k;

    // The entries as written, each a member's own text; the match in any case.
    const std::string wanted = to_lower_full(name);
    std::vector<std::string> entries;
    bool matched = false;
    bool multi_line = true;
    std::string outer = spans.empty() ? std::string() : indent_before(text, spans.front().key);
    std::string inner;
    if (found && members[*found].second.as_object()) {
        const std::size_t at = spans[*found].value;
        const JsonMembers& listed = *members[*found].second.as_object();
        const auto listed_spans = member_spans(text, at);
        if (listed_spans.size() != listed.size()) return {std::nullopt, "could not be read back"};
        outer = indent_before(text, spans[*found].key);
        // An empty object counts as multi-line, so {} opens up when its first entry is added.
        multi_line = listed.empty() ||
                     text.substr(at, value_end(text, at) - at).find('\n') != std::string_view::npos;
        if (!listed_spans.empty()) inner = indent_before(text, listed_spans.front().key);
        for (std::size_t j = 0; j < listed.size(); ++j) {
            const MemberSpan span = listed_spans[j];
            const std::string_view member =
                text.substr(span.key, value_end(text, span.value) - span.key);
            // Both names are lowered, so "anna" finds "Anna". Entries that differ only in case all
            // match, and are all changed or all removed.
            if (to_lower_full(listed[j].first) != wanted) {
                entries.emplace_back(member);
                continue;
            }
            // For a new password the key and the spacing up to the value stay as written. For a
            // removal neither branch below runs, which leaves the entry out of the list.
            matched = true;
            if (change == WhitelistChange::password)
                entries.push_back(std::string(text.substr(span.key, span.value - span.key)) +
                                  quoted(password));
            else if (change == WhitelistChange::add)
                entries.emplace_back(member);
        }
    }
    // Covers a list that has no entry yet to take the indent from.
    if (inner.empty()) inner = outer + "  ";
    if (change == WhitelistChange::add) {
        if (matched) return {std::nullopt, "already lists " + std::string(name)};
        entries.push_back(quoted(name) + ": " + quoted(password));
    } else if (!matched) {
        return {std::nullopt, "does not list " + std::string(name)};
    }
    const std::string object = object_text(entries, multi_line, outer, inner);

    std::string edited(text);
    if (found) {
        const std::size_t at = spans[*found].value;
        edited.replace(at, value_end(text, at) - at, object);
    } else {
        // A new last member, in the layout of the first one.
        const std::size_t close = value_end(text, root_at) - 1;
        // Steps back over white space so that the comma lands directly after the last member: in
        // {"port": 1 } `last` stops just past the 1, and the space stays before the brace.
        std::size_t last = close;
        while (last > root_at + 1 && (text[last - 1] == ' ' || text[last - 1] == '\t' ||
                                      text[last - 1] == '\r' || text[last - 1] == '\n'))
            --last;
        if (outer.empty()) outer = "  ";
        const std::string member =
            "\"whitelist\": " + object_text(entries, true, outer, outer + "  ");
        // With no member to put a comma after, everything between the braces is replaced instead.
        if (members.empty())
            edited.replace(root_at + 1, close - root_at - 1, "\n" + outer + member + "\n");
        else
            edited.insert(last, ",\n" + outer + member);
    }
    if (std::holds_alternative<std::string>(parse_file_config(edited)))
        return {std::nullopt, "could not be changed safely"};
    return {std::move(edited), {}};
}

}  // namespace tessaly
