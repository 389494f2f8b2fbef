#include "probe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cctype>

namespace tessaly::load {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

std::string error_text(const boost::system::error_code& ec) {
    std::string s = ec.message();
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::variant<Endpoints, std::string> probe(const LoadOptions& o) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto endpoints = resolver.resolve(o.endpoint.host, o.endpoint.port, ec);
    if (ec) return "cannot resolve " + o.endpoint.host + ": " + error_text(ec);
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(3));
    stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
    ioc.run();
    if (ec == beast::error::timeout)
        return "cannot connect to " + o.url + ": no answer within 3 seconds";
    if (ec) return "cannot connect to " + o.url + ": " + error_text(ec);
    return endpoints;
}

}  // namespace tessaly::load
