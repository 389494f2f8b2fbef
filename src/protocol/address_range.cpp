/*
 * Turns configuration text into an IPv4 or IPv6 network and tests addresses against it. Both the
 * range and the tested address shed the IPv6 mapping first, so they meet in the same family.
 */
#include "protocol/address_range.hpp"

#include <string>

namespace tessaly {

namespace ip = boost::asio::ip;

namespace {

// The bits of ::ffff:0:0/96 that come before the IPv4 address.
constexpr unsigned mapped_prefix = 96;

AddressRange plain_range(const ip::network_v6& v6) {
    if (v6.prefix_length() < mapped_prefix || !v6.address().is_v4_mapped()) return v6;
    return ip::network_v4(ip::make_address_v4(ip::v4_mapped, v6.address()),
                          v6.prefix_length() - mapped_prefix);
}

}  // namespace

std::optional<AddressRange> parse_address_range(std::string_view text) {
    boost::system::error_code ec;
    if (text.find('/') == std::string_view::npos) {
        const ip::address address = plain_address(ip::make_address(text, ec));
        if (ec) return std::nullopt;
        if (address.is_v4()) return ip::network_v4(address.to_v4(), 32);
        return ip::network_v6(address.to_v6(), 128);
    }
    const std::string owned(text);
    if (auto v4 = ip::make_network_v4(owned, ec); !ec) return v4;
    if (auto v6 = ip::make_network_v6(owned, ec); !ec) return plain_range(v6);
    return std::nullopt;
}

bool in_range(const AddressRange& range, const ip::address& address) {
    const ip::address plain = plain_address(address);
    if (const auto* v4 = std::get_if<ip::network_v4>(&range)) {
        return plain.is_v4() &&
               ip::network_v4(plain.to_v4(), v4->prefix_length()).canonical() == v4->canonical();
    }
    const auto& v6 = std::get<ip::network_v6>(range);
    return plain.is_v6() &&
           ip::network_v6(plain.to_v6(), v6.prefix_length()).canonical() == v6.canonical();
}

}  // namespace tessaly
