// The banned networks as a join looks them up: for each prefix length in
// use, a hash set of the networks' masked addresses, so that a check costs one
// lookup per length (at most 33 for IPv4, 129 for IPv6) however many are banned.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "disk/bans_file.hpp"

namespace tessaly {

class NetworkBans {
public:
    // Built anew from the bans' networks (keys as ban_network_key gives them).
    void rebuild(const std::map<std::string, AddressBan>& networks);
    // The key of a banned network that holds `address` (the longest prefix
    // first), or null. A mapped IPv4 address counts as IPv4.
    const std::string* find(const boost::asio::ip::address& address) const;
    bool empty() const { return v4_.empty() && v6_.empty(); }

private:
    using Bytes16 = std::array<unsigned char, 16>;
    struct Bytes16Hash {
        std::size_t operator()(const Bytes16& bytes) const;
    };
    struct V4Length {
        unsigned prefix = 0;
        std::unordered_map<std::uint32_t, std::string> masked;
    };
    struct V6Length {
        unsigned prefix = 0;
        std::unordered_map<Bytes16, std::string, Bytes16Hash> masked;
    };
    std::vector<V4Length> v4_;  // longest prefix first
    std::vector<V6Length> v6_;
};

}  // namespace tessaly
