#include "corrin/ws/endpoint.h"

#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/logger.h"
#include "base/strings.h"

namespace kivo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Whether any value of the header, read as a comma-separated list, holds token (ASCII case ignored).
bool headerHasToken(const HttpRequest& request, http::field name, std::string_view token) {
  auto [first, last] = request.equal_range(name);
  for (auto it = first; it != last; ++it) {
    for (const auto& part : base::Split(it->value(), ',')) {
      if (beast::iequals(base::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The key must be the standard base64 form of 16 bytes: 22 digits and "==".
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    if (!isBase64Char(key[i])) return false;
  }
  return true;
}

}  // namespace

SideTask::SideTask(asio::any_io_executor ex, asio::awaitable<void> task, std::string name)
    : done_(std::make_shared<Signal>(ex, 1)) {
  asio::co_spawn(ex, std::move(task), [done = done_, name = std::move(name)](std::exception_ptr escaped) {
    if (escaped) {
      try {
        std::rethrow_exception(escaped);
      } catch (const std::exception& e) {
        base::Log(name + ": " + e.what());
      }
    }
    done->try_send(boost::system::error_code{});
  });
}

asio::awaitable<void> SideTask::Join() { co_await done_->async_receive(kNoThrow); }

KeepAlive::KeepAlive(WebSocket& ws, std::chrono::steady_clock::duration idle)
    : ws_(ws), idle_(idle), timer_(ws.get_executor()) {
  ws_.control_callback([this](beast::websocket::frame_type, beast::string_view) { Heard(); });
}

KeepAlive::~KeepAlive() { ws_.control_callback(); }

asio::awaitable<void> KeepAlive::Run() {
  int quiet = 0;  // looks in a row that found nothing heard
  while (!stopped_) {
    timer_.expires_after(idle_ / kLooks);
    auto [ec] = co_await timer_.async_wait(kNoThrow);
    if (ec || stopped_ || !ws_.is_open()) break;
    if (heard_) {
      heard_ = false;
      quiet = 0;
      continue;
    }
    if (++quiet >= kLooks) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      break;
    }
    if (quiet == kLooks / 2) {
      // The layer sends the ping between the connection's own writes. A failed ping means a
      // broken socket, which the connection's reader sees too.
      auto [pec] = co_await ws_.async_ping({}, kNoThrow);
      if (pec) break;
    }
  }
}

void KeepAlive::Stop() {
  stopped_ = true;
  timer_.cancel();
}

asio::awaitable<void> writePlainError(beast::tcp_stream& stream, const HttpRequest& request,
                                      http::status status, std::string_view message,
                                      bool withVersion) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  if (withVersion) response.set("Sec-Websocket-Version", "13");
  response.body() = std::string(message) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  // A failed answer needs no handling: the connection ends either way.
  co_await http::async_write(stream, response, kNoThrow);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> upgrade(WebSocket& ws, const HttpRequest& request,
                              const beast::flat_buffer& early, std::uint64_t messageMax,
                              const Timeouts& timeouts) {
  auto& stream = ws.next_layer().next_layer();
  auto refuse = [&](http::status status) {
    return writePlainError(stream, request, status, http::obsolete_reason(status), true);
  };
  if (!headerHasToken(request, http::field::connection, "upgrade") ||
      !headerHasToken(request, http::field::upgrade, "websocket")) {
    co_await refuse(http::status::bad_request);
    co_return false;
  }
  if (request.method() != http::verb::get) {
    co_await refuse(http::status::method_not_allowed);
    co_return false;
  }
  if (!headerHasToken(request, http::field::sec_websocket_version, "13")) {
    co_await refuse(http::status::bad_request);
    co_return false;
  }
  if (!kivo::http::SameOrigin(request)) {
    co_await refuse(http::status::forbidden);
    co_return false;
  }
  auto key = request[http::field::sec_websocket_key];
  if (!validChallengeKey(key)) {
    co_await refuse(http::status::bad_request);
    co_return false;
  }

  // The WebSocket layer keeps the time from here on; the socket has no limit of its own.
  stream.expires_never();
  beast::websocket::stream_base::timeout limits{};
  limits.handshake_timeout = timeouts.handshake;
  limits.idle_timeout = beast::websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.text(true);
  ws.read_message_max(messageMax);
  // The stream takes early bytes only as raw handshake text, so the request, already checked
  // above, is restated with just what the handshake answer depends on, followed by those bytes.
  std::string handshake = "GET / HTTP/1.1\r\nHost: corrin\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  handshake.append(key.data(), key.size());
  handshake += "\r\n\r\n";
  handshake += beast::buffers_to_string(early.data());
  auto [ec] = co_await ws.async_accept(asio::buffer(handshake), kNoThrow);
  co_return !ec;
}

}  // namespace kivo::ws
