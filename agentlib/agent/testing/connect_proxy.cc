/*
 * Accepts connections on a loopback port, reads one request head from each, and either answers
 * with a refusal or joins the client to the fixed target port. All socket work runs as coroutines
 * on the single thread that runs ioc. acceptLoop starts one serve per client, and serve ends in
 * two pipe coroutines, one for each direction. The test's thread shares only requests and refusal
 * with them, both under mu.
 */
#include "agentlib/agent/testing/connect_proxy.h"

#include <fcntl.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kivo::agent::testing {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a broken connection ends just its own coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Copies one direction until the source ends or either side fails, then shuts down only the
// sending half of the target, so the opposite direction can still finish. Both pipes of a tunnel
// share ownership of the two sockets, which close when the last pipe returns.
asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int targetPort = 0;
  int port = 0;
  mutable std::mutex mu;  // guards requests and refusal
  std::vector<std::string> requests;
  std::string refusal;
  std::thread thread;

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    asio::streambuf head;
    // The read may run past the blank line; n counts only up to its end, and anything further
    // stays in head for the tunnel.
    auto [ec, n] = co_await asio::async_read_until(*client, head, "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
    std::string refused;
    {
      std::lock_guard lock(mu);
      requests.push_back(text.substr(0, text.size() - 4));
      // Copied so that the lock is released before the next co_await; a later RefuseWith does not
      // alter this answer.
      refused = refusal;
    }
    if (!refused.empty()) {
      std::string answer = refused + "\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(answer), kNoThrow);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(ioc);
    // Opened by hand rather than by the connect, so that close-on-exec is set before the
    // connection exists and a child process cannot keep it open.
    upstream->open(tcp::v4());
    ::fcntl(upstream->native_handle(), F_SETFD, FD_CLOEXEC);
    auto [cec] = co_await upstream->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(targetPort)), kNoThrow);
    if (cec) {
      std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(answer), kNoThrow);
      co_return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(*client, asio::buffer(ok), kNoThrow);
    if (wec) co_return;
    // Bytes the client sent after its request head belong to the tunnel.
    if (head.size() > n) {
      std::string rest(asio::buffers_begin(head.data()) + n, asio::buffers_end(head.data()));
      co_await asio::async_write(*upstream, asio::buffer(rest), kNoThrow);
    }
    // The two directions must run at once: one is spawned, the other continues in this coroutine.
    asio::co_spawn(ioc, pipe(upstream, client), asio::detached);
    co_await pipe(client, upstream);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      asio::co_spawn(ioc, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(int targetPort) : impl_(std::make_unique<Impl>()) {
  impl_->targetPort = targetPort;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work. The socket
  // already listens by then, so clients can connect as soon as the constructor returns.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping abandons open tunnels instead of waiting for them. The join must come before impl_ is
  // freed, since the thread uses it through a raw pointer.
  impl_->ioc.stop();
  impl_->thread.join();
}

int ConnectProxy::Port() const { return impl_->port; }

std::vector<std::string> ConnectProxy::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Applies to request heads read from now on; open tunnels stay up, and an empty statusLine lets
// new ones through again.
void ConnectProxy::RefuseWith(std::string statusLine) {
  std::lock_guard lock(impl_->mu);
  impl_->refusal = std::move(statusLine);
}

}  // namespace kivo::agent::testing
