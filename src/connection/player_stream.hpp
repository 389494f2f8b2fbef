// The TCP stream under a player's WebSocket, with a bounded closing. The
// WebSocket layer ends a connection (after a Close, or when it fails one for
// a protocol error) by shutting down our side and then waiting for the
// client's end of the stream; a client that never ends it would keep its
// player in the game. Here that wait has a limit.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <utility>

namespace tessaly {

// How long a closing connection waits for the client's end of the stream:
// long enough that the last texts are not cut off by a reset, short enough
// that a client which keeps the connection open cannot hold on to its name.
inline constexpr auto closing_linger = std::chrono::seconds(5);

class TeardownBoundedStream : public boost::beast::tcp_stream {
public:
    explicit TeardownBoundedStream(boost::beast::tcp_stream&& stream)
        : boost::beast::tcp_stream(std::move(stream)) {}
};

namespace detail {

// Shut down sending, discard input until the client's end of the stream or
// closing_linger, then close the socket.
struct BoundedTeardownOp {
    TeardownBoundedStream& stream;
    std::unique_ptr<std::array<char, 512>> discard = std::make_unique<std::array<char, 512>>();
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
        if (!started) {
            started = true;
            stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
            stream.expires_after(closing_linger);
        } else if (ec) {
            boost::beast::error_code ignored;
            stream.socket().close(ignored);
            return self.complete(ec == boost::asio::error::eof ? boost::beast::error_code{} : ec);
        }
        stream.async_read_some(boost::asio::buffer(*discard), std::move(self));
    }
};

}  // namespace detail

// Found by the WebSocket layer for TeardownBoundedStream; the role does not
// change anything, as the server always ends its side first.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TeardownBoundedStream& stream,
                    TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
        detail::BoundedTeardownOp{stream}, handler, stream);
}

}  // namespace tessaly
