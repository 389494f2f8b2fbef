#include "server/forwarded_address.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tessaly {

namespace ip = boost::asio::ip;

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The value of the field's last occurrence; a proxy adds its own below the client's.
std::optional<std::string_view> last_value(const HttpRequest& req, std::string_view name) {
    std::optional<std::string_view> value;
    for (auto [it, end] = req.equal_range(name); it != end; ++it) value = it->value();
    return value;
}

std::optional<ip::address> address_in(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    const ip::address address = ip::make_address(trimmed(*text), ec);
    if (ec) return std::nullopt;
    return plain_address(address);
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& ranges) {
    for (const std::string& text : ranges) {
        if (auto range = parse_address_range(text)) ranges_.push_back(*range);
    }
}

bool TrustedProxies::trusts(const ip::address& peer) const {
    // With no ranges this is false for every peer, so no header is ever read.
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const AddressRange& range) { return in_range(range, peer); });
}

std::string player_address(const ip::address& peer_as_seen, const HttpRequest& req,
                           const TrustedProxies& trusted) {
    const ip::address peer = plain_address(peer_as_seen);
    if (!trusted.trusts(peer)) return peer.to_string();
    // The proxy appends to X-Forwarded-For whatever the client wrote there, but
    // passes CF-Connecting-IP on as the client wrote it: only without
    // X-Forwarded-For is it the proxy's own word.
    if (auto list = last_value(req, "X-Forwarded-For")) {
        const auto comma = list->rfind(',');
        if (auto named =
                address_in(comma == std::string_view::npos ? *list : list->substr(comma + 1)))
            return named->to_string();
        return peer.to_string();
    }
    if (auto named = address_in(last_value(req, "CF-Connecting-IP"))) return named->to_string();
    return peer.to_string();
}

}  // namespace tessaly
