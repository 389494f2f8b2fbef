// Where things stand in a JSON text, for fault descriptions: the JSON tree
// keeps values, not their places, so a record decoder finds them again here.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tessaly {

struct MemberSpan {
    std::size_t key = 0;    // offset of the key's opening quote
    std::size_t value = 0;  // offset of the value's first character
    std::size_t end = 0;    // just past the value's last character
};

// Offset of the document's own value (after leading white space).
std::size_t document_start(std::string_view json);

// The members of the object whose "{" is at `at`, in document order, duplicates
// included. The text must have passed parse_json; anything else gives a
// shorter list, never a read past the end.
std::vector<MemberSpan> member_spans(std::string_view json, std::size_t at);

}  // namespace tessaly
