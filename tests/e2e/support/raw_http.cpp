/*
 * Offers blocking calls with time limits over one TCP connection, built from asynchronous Beast
 * operations. A call sets the stream's expiry, starts one operation and runs the io_context until
 * the handler has stored its result; restart then readies the context for the next run. The buffer
 * lives as long as the connection, so bytes received beyond one reply are there for the next
 * read_reply or read_bytes. That is how WebSocket frames arriving right behind a 101 reply reach
 * read_text_frame.
 */
#include "support/raw_http.hpp"

#include <strings.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

namespace tessaly::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::optional<std::string> HttpReply::header(std::string_view name) const {
    // The lengths are compared first because strncasecmp looks at only n characters, and a longer
    // name with the same beginning would otherwise match.
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
}

struct RawConnection::Impl {
    // Appends what arrives next to the buffer; the error, if any.
    beast::error_code read_some(Millis timeout);

    asio::io_context ioc_;
    // Built from ioc_, so it must be declared after it and is destroyed before it. The structured
    // bindings in send and read_reply also rely on the order and number of these members.
    beast::tcp_stream stream_{ioc_};
    beast::flat_buffer buffer_;
};

RawConnection::~RawConnection() = default;

RawConnection::RawConnection(std::uint16_t port, Millis timeout, std::string_view host)
    : impl_(std::make_unique<Impl>()) {
    auto& stream_ = impl_->stream_;
    auto& ioc_ = impl_->ioc_;
    beast::error_code result;
    // The expiry of a tcp_stream applies only to asynchronous operations, which is why even the
    // connect is started asynchronously and then run to its end.
    stream_.expires_after(timeout);
    stream_.async_connect(tcp::endpoint(asio::ip::make_address(host), port),
                          [&](beast::error_code ec) { result = ec; });
    ioc_.run();
    ioc_.restart();
    if (result)
        throw std::runtime_error("connect to " + std::string(host) + " port " +
                                 std::to_string(port) + ": " + result.message());
}

void RawConnection::send(std::string_view bytes) {
    auto& [ioc_, stream_, buffer_] = *impl_;
    beast::error_code result;
    stream_.expires_after(3s);
    asio::async_write(stream_, asio::buffer(bytes),
                      [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.run();
    ioc_.restart();
}

std::optional<HttpReply> RawConnection::read_reply(Millis timeout) {
    auto& [ioc_, stream_, buffer_] = *impl_;
    http::response_parser<http::string_body> parser;
    // A body over 1 MiB ends the read with an error, and the caller gets nothing.
    parser.body_limit(1 << 20);
    beast::error_code result;
    stream_.expires_after(timeout);
    http::async_read(stream_, buffer_, parser,
                     [&](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.run();
    ioc_.restart();
    if (result) return std::nullopt;
    const auto& msg = parser.get();
    HttpReply reply;
    reply.status = msg.result_int();
    reply.version = msg.version();
    for (const auto& field : msg)
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = msg.body();
    return reply;
}

beast::error_code RawConnection::Impl::read_some(Millis timeout) {
    beast::error_code result;
    stream_.expires_after(timeout);
    // prepare only reserves room; commit makes just the n received bytes readable, so a failed
    // read that brought none leaves the buffer's content as it was.
    stream_.async_read_some(buffer_.prepare(4096), [&](beast::error_code ec, std::size_t n) {
        result = ec;
        buffer_.commit(n);
    });
    ioc_.run();
    ioc_.restart();
    return result;
}

std::optional<std::string> RawConnection::read_bytes(std::size_t n, Millis timeout) {
    auto& buffer_ = impl_->buffer_;
    // The deadline is fixed once, so several partial reads share one timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < n) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || impl_->read_some(left)) return std::nullopt;
    }
    auto all = beast::buffers_to_string(buffer_.data());
    // Only the n bytes asked for are removed, and any surplus waits for the next call. With n of 0
    // the result is an empty string without any read, which is how an empty frame's payload comes
    // back.
    buffer_.consume(n);
    return all.substr(0, n);
}

bool RawConnection::wait_eof(Millis timeout) {
    if (impl_->buffer_.size() > 0) return false;
    auto ec = impl_->read_some(timeout);
    // A reset counts as closing too. A timeout gives another error and arriving data gives none,
    // so both return false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view request,
                                       std::string_view host) {
    RawConnection c(port, 3s, host);
    c.send(request);
    return c.read_reply();
}

std::string masked_text_frame(std::string_view payload) {
    // In the 7-bit length field, 126 and 127 announce a longer length field, which this function
    // does not write.
    if (payload.size() > 125) throw std::invalid_argument("masked_text_frame: payload too long");
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string f;
    f.push_back(static_cast<char>(0x81));  // FIN, text
    f.push_back(static_cast<char>(0x80 | payload.size()));
    for (unsigned char m : mask) f.push_back(static_cast<char>(m));
    // The mask repeats every four bytes: "Hi" becomes 7f 93, and the whole frame is 81 82 37 fa 21
    // 3d 7f 93.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

std::optional<std::string> read_text_frame(RawConnection& c, Millis timeout) {
    auto head = c.read_bytes(2, timeout);
    if (!head) return std::nullopt;
    auto b0 = static_cast<unsigned char>((*head)[0]);
    auto b1 = static_cast<unsigned char>((*head)[1]);
    // Control frames and fragments are refused here as well. The two head bytes are already
    // consumed by then, so the next read would not start at a frame boundary.
    if (b0 != 0x81 || (b1 & 0x80) != 0) return std::nullopt;  // whole text frame, unmasked
    std::size_t len = b1 & 0x7f;
    if (len == 126) {
        auto ext = c.read_bytes(2, timeout);
        if (!ext) return std::nullopt;
        // The length is sent high byte first: 01 2c means 300. Each read_bytes call gets the full
        // timeout, so a frame with this field may take up to three times as long.
        len = (static_cast<unsigned char>((*ext)[0]) << 8) | static_cast<unsigned char>((*ext)[1]);
    } else if (len == 127) {
        return std::nullopt;  // nothing the server sends here is that long
    }
    return c.read_bytes(len, timeout);
}

}  // namespace tessaly::e2e
