#include <array>
#include <string_view>
#include <tuple>

#include "protocol/json_writer.hpp"
#include "protocol/server_msg.hpp"
#include "protocol/value_kinds.hpp"

namespace tessaly {

namespace {

template <class Value>
struct DropField {
    std::string_view key;
    Value DropInfo::*member;
};

// A drop's fields in the wire's order: the seven required ones, then the
// optional ones (an optional member is written only when it has a value). A
// tuple, so that each field's writing and reading is chosen when compiled.
constexpr std::tuple drop_fields{
    DropField<std::uint32_t>{"gid", &DropInfo::gid},
    DropField<std::string>{"d", &DropInfo::d},
    DropField<double>{"x", &DropInfo::x},
    DropField<double>{"y", &DropInfo::y},
    DropField<double>{"z", &DropInfo::z},
    DropField<std::uint16_t>{"item", &DropInfo::item},
    DropField<std::uint16_t>{"n", &DropInfo::n},
    DropField<std::optional<double>>{"dur", &DropInfo::dur},
    DropField<std::optional<double>>{"vx", &DropInfo::vx},
    DropField<std::optional<double>>{"vy", &DropInfo::vy},
    DropField<std::optional<double>>{"vz", &DropInfo::vz},
    DropField<std::optional<double>>{"pd", &DropInfo::pd},
};
constexpr std::size_t drop_field_count = std::tuple_size_v<decltype(drop_fields)>;

template <class Value>
void write_field(JsonWriter& out, const DropInfo& drop, const DropField<Value>& field) {
    const Value& value = drop.*field.member;
    if constexpr (std::is_same_v<Value, std::optional<double>>) {
        if (!value) return;
        out.key(field.key);
        out.number(*value);
    } else {
        out.key(field.key);
        if constexpr (std::is_same_v<Value, std::string>)
            out.string(value);
        else if constexpr (std::is_same_v<Value, double>)
            out.number(value);
        else
            out.unsigned_integer(value);
    }
}

// One field's value into `drop`; false when it is missing (a required
// field) or of the wrong kind. Absent and null both mean none for an
// optional field.
template <class Value>
bool read_field(const JsonNode* node, DropInfo& drop, const DropField<Value>& field) {
    Value& into = drop.*field.member;
    if constexpr (std::is_same_v<Value, std::optional<double>>) {
        if (!node || node->is_null()) return true;
        into = read_f64(*node);
        return into.has_value();
    } else {
        if (!node) return false;
        std::optional<Value> value;
        if constexpr (std::is_same_v<Value, std::string>) {
            if (const std::string* text = node->as_string()) value = *text;
        } else if constexpr (std::is_same_v<Value, double>) {
            value = read_f64(*node);
        } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
            value = read_u32(*node);
        } else {
            value = read_u16(*node);
        }
        if (value) into = std::move(*value);
        return value.has_value();
    }
}

}  // namespace

void write_drop_members(JsonWriter& out, const DropInfo& drop) {
    std::apply([&](const auto&... field) { (write_field(out, drop, field), ...); }, drop_fields);
}

std::optional<DropInfo> read_drop_info(const JsonNode& node) {
    const JsonMembers* members = node.as_object();
    if (!members) return std::nullopt;
    constexpr auto keys = std::apply(
        [](const auto&... field) {
            return std::array<std::string_view, drop_field_count>{field.key...};
        },
        drop_fields);
    // The last occurrence of each key is the one that counts.
    std::array<const JsonNode*, drop_field_count> found{};
    for (const auto& [key, value] : *members)
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (key == keys[i]) found[i] = &value;
    DropInfo drop;
    std::size_t i = 0;
    const bool read = std::apply(
        [&](const auto&... field) { return (read_field(found[i++], drop, field) && ...); },
        drop_fields);
    if (!read) return std::nullopt;
    return drop;
}

}  // namespace tessaly
