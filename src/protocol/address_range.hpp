// An address or a network in prefix form ("127.0.0.1", "127.0.0.0/8", "::1",
// "fd00::/8"), as the configuration names trusted proxies.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "protocol/ip_address.hpp"

namespace tessaly {

using AddressRange = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// Nothing when `text` is neither an address nor a network. A network wholly
// inside the mapped IPv4 addresses (::ffff:0:0/96) is given as IPv4.
std::optional<AddressRange> parse_address_range(std::string_view text);

// True when `address` lies in `range`; an IPv4 address mapped into IPv6 counts as IPv4.
bool in_range(const AddressRange& range, const boost::asio::ip::address& address);

}  // namespace tessaly
