// The whitelist commands' change to the configuration file: the text of the
// "whitelist" object made again, every other key, entry and byte kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

enum class WhitelistChange { add, remove, password };

struct EditedConfig {
    std::optional<std::string> text;  // the new file; nothing when the change cannot be made
    std::string error;                // why not
};

// `name` as typed (an entry's letter case is kept as written; entries match
// in any case); `password` for add and password. The file must be valid:
// an invalid one is refused with its fault.
EditedConfig edit_whitelist(std::string_view text, WhitelistChange change, std::string_view name,
                            std::string_view password = {});

}  // namespace tessaly
