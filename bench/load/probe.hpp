// Whether the server is there at all, asked once before the players start, so
// that a wrong address is one clear line instead of N failed players.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <variant>

#include "options.hpp"

namespace tessaly::load {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// Resolves the host and opens and closes one TCP connection within 3 seconds.
// The error reads "cannot connect to ws://...: connection refused".
std::variant<Endpoints, std::string> probe(const LoadOptions& o);

// The system's text for an error, lower-case first, to stand after a colon.
std::string error_text(const boost::system::error_code& ec);

}  // namespace tessaly::load
