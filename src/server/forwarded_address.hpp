// The player's address. Behind a tunnel or proxy on this machine every player
// arrives from a loopback address, and everything keyed on the address (the
// slowing of password guesses, the log) would see one player; such a proxy
// names the real one in a header. Only a trusted proxy is believed: from any
// other peer the header is whatever the client chose to write.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "connection/websocket_handshake.hpp"
#include "protocol/address_range.hpp"

namespace tessaly {

class TrustedProxies {
public:
    // Entries as the configuration holds them; one that is not an address
    // range (the configuration has refused it already) trusts nobody.
    explicit TrustedProxies(const std::vector<std::string>& ranges);

    bool trusts(const boost::asio::ip::address& peer) const;

private:
    std::vector<AddressRange> ranges_;
};

// `peer` itself, unless it is a trusted proxy and the handshake names an IP
// address as the last entry of "X-Forwarded-For" (the one the proxy added)
// or, when there is no "X-Forwarded-For", in "CF-Connecting-IP"; a value
// that is not an address is ignored. A mapped IPv4 address is given as IPv4
// (plain_address).
std::string player_address(const boost::asio::ip::address& peer, const HttpRequest& req,
                           const TrustedProxies& trusted);

}  // namespace tessaly
