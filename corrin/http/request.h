#pragma once

// The request type corrin's HTTP server hands on, and the hand-off between that server and its
// WebSocket endpoints. The server reads a request, runs the session guard and routing, and for a
// WebSocket route moves the request and the connection's stream into the endpoint's handler,
// which answers refusals itself (plain-text error answers) or performs the upgrade and owns the
// stream until it returns. The connection ends when the handler returns.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kivo::http {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// buffer holds any bytes the server read past the request; the endpoint passes it on to the
// WebSocket stream so that nothing the client sent early is lost.
using StreamHandler = std::function<boost::asio::awaitable<void>(
    HttpRequest request, boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer)>;

// A request without Origin, or whose Origin's host (with port, if written) equals Host, ignoring
// ASCII case. Both the WebSocket upgrades and state-changing API requests apply it.
[[nodiscard]] bool SameOrigin(const HttpRequest& request);

}  // namespace kivo::http
