// Names that look alike: the form in which a banned or muted name is matched.
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// The confusable skeleton of a name: compatibility and case folded, without
// default-ignorable code points (a zero-width space) or combining marks, then
// each character replaced by the one it is confused with. Names that a reader
// cannot tell apart ("Eve", "Еve" with a Cyrillic Е, "Ｅve") share it; "Evan"
// does not. Input must be valid UTF-8.
std::string name_skeleton(std::string_view utf8);

}  // namespace tessaly
