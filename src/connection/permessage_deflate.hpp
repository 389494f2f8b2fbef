// Agreeing permessage-deflate (RFC 7692) in the opening handshake. The server
// takes an offer only on its own terms: neither side keeps its compression
// context between messages, so no connection holds a compressor or an
// inflater, and the server compresses with the full window, since every
// compressed recipient of a broadcast gets the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// The name of the extension and the answer that agrees it.
inline constexpr std::string_view permessage_deflate_name = "permessage-deflate";
inline constexpr std::string_view permessage_deflate_answer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// The Sec-WebSocket-Extensions value that answers `offers` (the client's
// header values, joined by commas): the first offer of permessage-deflate the
// server can honour, agreed; nothing when there is none. Declined, and the
// next one tried: an offer with a parameter the server does not know, one
// given twice, a value where none belongs or a value out of range, and a
// server_max_window_bits below 15. A header that breaks the syntax of
// extension lists is declined whole. Either way the connection goes on plain.
std::optional<std::string> answer_deflate_offers(std::string_view offers);

}  // namespace tessaly
