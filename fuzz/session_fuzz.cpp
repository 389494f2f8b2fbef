// Fuzzes a whole player session over a loopback connection, the game behind
// it included. The input is what the client sends after its handshake; the
// first byte says how much of it came in the same read as the handshake. The
// client then ends its side. The server must answer with the 101 and then
// only frames a server may send (unmasked, unfragmented: texts of valid
// UTF-8, pongs, and at most one Close, last, with a code an endpoint may
// send), and it must end the connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/drain_queue.hpp"
#include "connection/unjoined_connections.hpp"
#include "connection/websocket_frame.hpp"
#include "connection/websocket_session.hpp"
#include "fuzz_check.hpp"
#include "game/locked_hub.hpp"
#include "protocol/unicode.hpp"

namespace {

using namespace tessaly;
using fuzz::check;
namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpRequest handshake() {
    HttpRequest req{boost::beast::http::verb::get, "/", 11};
    req.set(boost::beast::http::field::host, "localhost");
    req.set(boost::beast::http::field::connection, "Upgrade");
    req.set(boost::beast::http::field::upgrade, "websocket");
    req.set(boost::beast::http::field::sec_websocket_version, "13");
    req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
}

// Everything the server sent, read as a client reads it.
void check_answer(std::string_view out, std::string_view input) {
    const std::string_view head = "HTTP/1.1 101 Switching Protocols\r\n";
    check(out.starts_with(head), "no 101 first", input);
    const std::size_t end_of_head = out.find("\r\n\r\n");
    check(end_of_head != std::string_view::npos, "the 101 is not whole", input);
    out.remove_prefix(end_of_head + 4);
    while (!out.empty()) {
        check(out.size() >= 2, "a frame cut short", input);
        const auto b0 = static_cast<unsigned char>(out[0]);
        const auto b1 = static_cast<unsigned char>(out[1]);
        check(b0 == 0x81 || b0 == 0x8A || b0 == 0x88, "a frame no server sends", input);
        check((b1 & 0x80) == 0, "a masked frame from the server", input);
        std::uint64_t length = b1 & 0x7F;
        std::size_t at = 2;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            check(out.size() >= 2 + bytes, "a frame head cut short", input);
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                length = length << 8 | static_cast<unsigned char>(out[2 + i]);
            at += bytes;
        }
        check(out.size() - at >= length, "a frame's payload cut short", input);
        const std::string_view payload = out.substr(at, static_cast<std::size_t>(length));
        out.remove_prefix(at + static_cast<std::size_t>(length));
        if (b0 == 0x81) check(is_valid_utf8(payload), "a text that is not UTF-8", input);
        if (b0 == 0x8A) check(payload.size() <= max_control_payload, "a pong past 125", input);
        if (b0 == 0x88) {
            check(out.empty(), "something after the Close", input);
            check(payload.size() == 2, "a Close without just its code", input);
            const unsigned code = static_cast<unsigned char>(payload[0]) << 8 |
                                  static_cast<unsigned char>(payload[1]);
            check(is_sendable_close_code(code), "a Close with a code no one may send", input);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    std::string_view rest = input.substr(1);
    const std::size_t early =
        std::min<std::size_t>(static_cast<unsigned char>(input[0]), rest.size());

    net::io_context ioc{1};
    tcp::acceptor acceptor(ioc, {net::ip::address_v4::loopback(), 0});
    tcp::socket client(ioc);
    tcp::socket server(ioc);
    // The fuzzer's own timer signal may interrupt these calls.
    boost::system::error_code ec;
    do client.connect(acceptor.local_endpoint(), ec);
    while (ec == net::error::interrupted);
    if (ec) return 0;
    do acceptor.accept(server, ec);
    while (ec == net::error::interrupted);
    if (ec) return 0;
    auto hub = std::make_shared<LockedHub>(Hub({}, true, 42));
    auto drains = std::make_shared<DrainQueue>(ioc.get_executor());
    auto unjoined = std::make_shared<UnjoinedConnections>();
    auto partials = std::make_shared<PartialMessages>(std::size_t{64} << 20);
    handle_ws(std::move(server), hub, drains, unjoined, partials,
              Upgrade{handshake(), std::string(rest.substr(0, early)), "127.0.0.1"});
    for (std::string_view left = rest.substr(early); !left.empty();) {
        left.remove_prefix(client.write_some(net::buffer(left), ec));
        if (ec && ec != net::error::interrupted) return 0;
    }
    client.shutdown(tcp::socket::shutdown_send, ec);

    // Reads until the server ends the connection, within a bound.
    std::string out;
    client.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        const std::size_t ran = ioc.poll();
        char buffer[65536];
        const std::size_t n = client.read_some(net::buffer(buffer), ec);
        out.append(buffer, n);
        ended = ec && ec != net::error::would_block && ec != net::error::interrupted;
        if (ran == 0 && n == 0 && !ended) ioc.run_one_for(std::chrono::milliseconds(1));
    }
    check(ended, "the server did not end the connection", input);
    check_answer(out, input);
    return 0;
}
