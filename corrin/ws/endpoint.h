#pragma once

// What the two WebSocket endpoints share: plain-text refusals before an upgrade, the upgrade itself
// with the checks, order and answers of the WebSocket library the agents and browsers were built
// against, the same-origin rule, and the second task each connection runs beside its own.
// Internal to corrin/ws.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "corrin/ws/frame_stream.h"
#include "corrin/http/request.h"
#include "corrin/ws/endpoints.h"

namespace kivo::ws {

using WebSocket = boost::beast::websocket::stream<FrameStream>;
using http::HttpRequest;
using http::StreamHandler;

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The largest message read from an agent. An agent's messages are single events and replies far
// below this; the bound keeps a peer from making corrin buffer a message without end. A longer
// message ends the connection with close code 1009, and the agent dials again.
inline constexpr std::uint64_t kAgentMessageMax = std::uint64_t{64} << 20;
// A browser's messages are read in pieces and thrown away, so its stream needs no bound.
inline constexpr std::uint64_t kNoMessageMax = 0;

// A task spawned on a connection's strand beside the connection's own (the agent's writer, the
// stream's watch on its browser). It shares the WebSocket, so the connection must Join it before
// the socket goes; closing the socket ends whatever it waits for. An exception that escapes it is
// logged under name.
class SideTask {
 public:
  SideTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);
  boost::asio::awaitable<void> Join();

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Signal> done_;
};

// Pings a quiet peer and closes one that stays quiet, in place of the WebSocket layer's idle timer,
// which re-arms for every frame read (a tenth of an agent socket's reading time). The connection
// tells it what it hears (Heard: a message, or a control frame through the layer's control
// callback, which the keeper installs); kLooks times per idle limit the keeper looks: a peer
// quiet for half the looks is pinged, one quiet for all of them is closed. So the ping follows
// half the limit of silence and the close the whole limit, each within a look's time. Run it as a
// SideTask on the connection's executor, which Heard shares; closing the socket or Stop ends it.
class KeepAlive {
 public:
  KeepAlive(WebSocket& ws, std::chrono::steady_clock::duration idle);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  void Heard() { heard_ = true; }
  boost::asio::awaitable<void> Run();
  void Stop();

 private:
  static constexpr int kLooks = 6;
  WebSocket& ws_;
  std::chrono::steady_clock::duration idle_;
  boost::asio::steady_timer timer_;
  bool heard_ = false;
  bool stopped_ = false;
};

// Answers status with Content-Type "text/plain; charset=utf-8", X-Content-Type-Options "nosniff"
// and the body message + "\n", then ends the sending side: the connection closes when the
// endpoint returns. withVersion adds "Sec-Websocket-Version: 13" (refused upgrades).
boost::asio::awaitable<void> writePlainError(boost::beast::tcp_stream& stream,
                                             const HttpRequest& request,
                                             boost::beast::http::status status,
                                             std::string_view message, bool withVersion = false);

// Checks request as an upgrade (Connection and Upgrade tokens, GET, version 13, origin, key) and
// answers a refusal itself (400, 405 or 403 with the status text); then completes the handshake on
// ws, whose next layer is the request's connection, handing it the bytes in early so that frames
// the client sent with its request are read first. True when ws is open for messages; nothing is
// logged either way. ws is set up for text messages of at most messageMax bytes (0: no limit) and
// the handshake limit of timeouts (for the opening and the closing handshakes); idle peers are the
// connection's KeepAlive's.
boost::asio::awaitable<bool> upgrade(WebSocket& ws, const HttpRequest& request,
                                     const boost::beast::flat_buffer& early,
                                     std::uint64_t messageMax, const Timeouts& timeouts);

}  // namespace kivo::ws
