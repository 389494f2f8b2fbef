/*
 * Finds the ban covering an address by masking it to each prefix length in use and looking the
 * result up in that length's hash map. Rebuilding masks the networks with the same functions, so
 * equal masked bits mean the address lies in the network. A pointer from a lookup refers to a
 * string inside those maps and lasts only until the next rebuild.
 */
#include "game/network_bans.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/address_range.hpp"
#include "protocol/ip_address.hpp"

namespace tessaly {

namespace ip = boost::asio::ip;

namespace {

std::uint32_t mask_v4(std::uint32_t address, unsigned prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    return prefix == 0 ? 0 : address & (0xFFFFFFFFU << (32 - prefix));
}

std::array<unsigned char, 16> mask_v6(std::array<unsigned char, 16> bytes, unsigned prefix) {
    for (unsigned i = 0; i < 16; ++i) {
        // How many bits of this byte lie inside the prefix: for prefix 20, bytes 0 and 1 keep 8,
        // byte 2 keeps 4 (0xFF00 >> 4 ends in 0xF0) and the rest keep none.
        const unsigned kept = prefix > i * 8 ? std::min(prefix - i * 8, 8U) : 0;
        bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF00U >> kept));
    }
    return bytes;
}

template <class Length>
Length& length_for(std::vector<Length>& lengths, unsigned prefix) {
    // The first length not above the prefix is either the match or the place where inserting keeps
    // the order descending. The returned reference lasts only until the next insertion.
    auto at = std::find_if(lengths.begin(), lengths.end(),
                           [&](const Length& l) { return l.prefix <= prefix; });
    if (at != lengths.end() && at->prefix == prefix) return *at;
    Length fresh;
    fresh.prefix = prefix;
    return *lengths.insert(at, std::move(fresh));
}

}  // namespace

std::size_t NetworkBans::Bytes16Hash::operator()(const Bytes16& bytes) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void NetworkBans::rebuild(const std::map<std::string, AddressBan>& networks) {
    v4_.clear();
    v6_.clear();
    for (const auto& [key, ban] : networks) {
        const auto range = parse_address_range(key);
        // A key that does not parse as a range is left out and matches no address.
        if (!range) continue;
        if (const auto* v4 = std::get_if<ip::network_v4>(&*range)) {
            const unsigned prefix = static_cast<unsigned>(v4->prefix_length());
            length_for(v4_, prefix).masked.emplace(mask_v4(v4->address().to_uint(), prefix), key);
        } else {
            const auto& v6 = std::get<ip::network_v6>(*range);
            const unsigned prefix = static_cast<unsigned>(v6.prefix_length());
            length_for(v6_, prefix).masked.emplace(mask_v6(v6.address().to_bytes(), prefix), key);
        }
    }
}

const std::string* NetworkBans::find(const ip::address& address) const {
    const ip::address plain = plain_address(address);
    if (plain.is_v4()) {
        const std::uint32_t bits = plain.to_v4().to_uint();
        for (const auto& length : v4_)
            if (auto found = length.masked.find(mask_v4(bits, length.prefix));
                found != length.masked.end())
                return &found->second;
        return nullptr;
    }
    const auto bytes = plain.to_v6().to_bytes();
    for (const auto& length : v6_)
        if (auto found = length.masked.find(mask_v6(bytes, length.prefix));
            found != length.masked.end())
            return &found->second;
    return nullptr;
}

}  // namespace tessaly
