// Player addresses in one form, whichever socket or header they came by.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace tessaly {

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) as the IPv4 address it
// carries; any other address as it is. A peer reaching an IPv6 socket from
// IPv4, or a proxy writing such a form, is the same player as over IPv4.
inline boost::asio::ip::address plain_address(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace tessaly
