/*
 * Runs one connection as a loop: read a head, choose an answer, write it, then read again or end.
 * Each pending step holds a shared pointer to the session, which is destroyed once no step is
 * left. Figures from the hub are taken inside its callback and posted back to the stream's
 * executor, where the reply is built and sent. An upgrade leaves the loop by giving the socket
 * away.
 */
#include "server/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

#include "connection/memory_return.hpp"
#include "connection/websocket_session.hpp"
#include "protocol/metrics.hpp"
#include "server/metrics_page.hpp"

namespace tessaly {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

HttpSession::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<LockedHub> hub,
                         std::shared_ptr<DrainQueue> drains,
                         std::shared_ptr<const TrustedProxies> proxies,
                         std::shared_ptr<UnjoinedConnections> unjoined,
                         std::shared_ptr<PartialMessages> partials, ConnectionOptions options)
    : stream_(std::move(socket)),
      hub_(std::move(hub)),
      drains_(std::move(drains)),
      proxies_(std::move(proxies)),
      unjoined_(std::move(unjoined)),
      partials_(std::move(partials)),
      options_(options) {}

HttpSession::~HttpSession() {
    note_freed_block(buffer_.capacity());
}

void HttpSession::run() {
    // The socket was accepted onto this connection's strand; start there.
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
}

// buffer_ outlives the parser: a client may send its next request early, and those bytes, already
// read, are where the new parser starts.
void HttpSession::do_read() {
    parser_.emplace();  // a fresh parser per request
    stream_.expires_after(http_request_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) {
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        return;
    }
    // Parse errors share one category, so comparing categories catches them all, while socket
    // errors and timeouts go on to fail(). end_of_stream belongs to that category too and has to
    // be tested first.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
        return reject_malformed();  // a request we cannot parse gets a plain 400
    }
    if (ec) return fail(ec);

    // A body (announced by its length or chunked) is never read: it is
    // answered and the connection ends, whatever the request asked.
    body_follows_ = !parser_->is_done();
    req_ = parser_->release();
    // A handshake that announces a body is answered as a plain request, since its unread body
    // would otherwise be taken for WebSocket frames.
    if (!body_follows_ && is_websocket_handshake(req_)) return upgrade();
    if (metrics::metrics_served() && is_metrics_request(req_)) return serve_metrics();

    hub_->with([self = shared_from_this()](Hub& hub) {
        std::size_t players = hub.players().size();
        bool open = hub.open();
        net::post(self->stream_.get_executor(),
                  [self, players, open] { self->serve_status(players, open); });
    });
}

void HttpSession::upgrade() {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (ec) return fail(ec);  // the client has gone already
    // The first frames may have arrived together with the handshake; they go along as a string, or
    // they would be lost with buffer_. From here on req_ is moved from, so the address is worked
    // out from handover.request.
    Upgrade handover{std::move(req_), beast::buffers_to_string(buffer_.data()), {}, options_};
    handover.address = player_address(peer.address(), handover.request, *proxies_);
    handle_ws(stream_.release_socket(), hub_, drains_, unjoined_, partials_, std::move(handover));
}

void HttpSession::serve_metrics() {
    hub_->with([self = shared_from_this()](Hub& hub) {
        // The capture evaluates hub_figures(hub) while the hub's callback still runs; the posted
        // handler sees only the resulting figures.
        net::post(self->stream_.get_executor(), [self, figures = hub_figures(hub)] {
            // Off the hub's lock: the page, and the reads of /proc.
            self->send_reply(
                metrics_reply(self->req_, metrics_page(figures, read_process_figures())));
        });
    });
}

void HttpSession::serve_status(std::size_t players, bool open) {
    send_reply(status_reply(req_, players, open));
}

void HttpSession::send_reply(HttpResponse res) {
    // async_write keeps a reference to the message until it completes, so the reply has to live in
    // the session and not in this call.
    res_ = std::move(res);
    // Kept alive, the connection would have its unread body parsed as the next request.
    if (body_follows_) res_.keep_alive(false);
    stream_.expires_after(http_request_timeout);
    http::async_write(
        stream_, res_,
        beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), res_.keep_alive()));
}

void HttpSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
    if (ec) return fail(ec);
    if (!keep_alive) {
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        if (body_follows_) {
            // Set once and not renewed by discard_input(), so a client that keeps sending is still
            // cut off after 5 seconds in all.
            stream_.expires_after(http_body_linger);  // for all the reads that follow
            discard_input();
        }
        return;
    }
    do_read();
}

void HttpSession::discard_input() {
    // Drops what was read past the head: prepare(max_size()) throws if any readable bytes remain.
    // Nothing is committed afterwards, so each read reuses the same space and a body of any length
    // needs no more than the buffer's limit.
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(buffer_.max_size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->fail(ec);  // the end, or the linger is over
                                self->discard_input();
                            });
}

void HttpSession::reject_malformed() {
    // Parsing failed before req_ was filled, so there is no request version to echo; 11 stands for
    // HTTP/1.1.
    res_ = HttpResponse{http::status::bad_request, 11};
    res_.keep_alive(false);
    res_.prepare_payload();
    stream_.expires_after(http_request_timeout);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&HttpSession::on_rejected, shared_from_this()));
}

void HttpSession::on_rejected(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec);
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

void HttpSession::fail(beast::error_code ec) {
    if (ec == net::error::operation_aborted) return;  // already being torn down
    // ec is this call's own copy; passing it makes close() report an error there instead of
    // throwing.
    stream_.socket().close(ec);
}

}  // namespace tessaly
