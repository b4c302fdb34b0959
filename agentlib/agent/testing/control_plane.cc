/*
 * Runs a WebSocket server on a loopback port and lets a test steer it from another thread.
 * acceptLoop hands each socket, after a TLS handshake if configured, to serve, which records the
 * upgrade request, refuses or accepts it, and then collects frames until the connection ends.
 * Outgoing traffic takes the other path: Send and Drop post to the I/O thread, which queues items
 * on the current connection for drain to write. State that the test reads is guarded by mu, while
 * connection objects belong to the I/O thread and need no lock. The query methods work on copies
 * of the recorded frames.
 */
#include "agentlib/agent/testing/control_plane.h"

#include <fcntl.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "protocol/protocol.h"

namespace kivo::agent::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// True when some query piece has a value after "node=", which is 5 characters long:
// "/ws/agent?node=a" passes, while "/ws/agent?node=" and a target without a query do not.
bool hasNode(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  for (const auto& piece : base::Split(target.substr(q + 1), '&')) {
    if (base::StartsWith(piece, "node=") && piece.size() > 5) return true;
  }
  return false;
}

// One step of a connection's output: a text message or, when close is set, a close frame, for
// which text is ignored.
struct Item {
  bool close = false;
  std::string text;
};

// One accepted connection, whatever its stream; touched only on the server's I/O thread.
struct Conn {
  virtual ~Conn() = default;
  virtual asio::awaitable<bool> write(const Item& item) = 0;
  virtual void closeSocket() = 0;
  int index = 0;
  // Cleared by serve once reading fails; drain then stops and Send drops its frame.
  bool open = true;
  // True while a drain coroutine runs. A WebSocket stream allows one write at a time, so a second
  // drain must not be started.
  bool writing = false;
  std::deque<Item> pending;
};

template <class Stream>
struct WsConn final : Conn {
  explicit WsConn(Stream stream) : ws(std::move(stream)) {}
  // Returns false when the stream failed, which tells drain to give up on the rest of the queue.
  asio::awaitable<bool> write(const Item& item) override {
    if (item.close) {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, kNoThrow);
      co_return !ec;
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(item.text), kNoThrow);
    co_return !ec;
  }
  // Closes the TCP socket underneath, with no close frame and no TLS shutdown, so the peer sees
  // the connection break off.
  void closeSocket() override { beast::get_lowest_layer(ws).close(); }
  websocket::stream<Stream> ws;
};

}  // namespace

struct ControlPlane::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Empty for plain connections; its presence also selects the scheme in URL.
  std::optional<ssl::context> tls;
  int port = 0;

  mutable std::mutex mu;  // guards the members below
  int refuseStatus = 0;
  std::string refuseBody;
  bool refuseEmptyNode = false;
  std::vector<Handshake> handshakes;
  int connections = 0;
  bool connected = false;
  std::vector<Frame> received;

  std::shared_ptr<Conn> current;  // I/O thread only
  std::thread thread;

  // Writes queued items in order until none are left. Items added during a write are picked up by
  // the same loop. Nothing can slip in between the final empty check and clearing writing, because
  // no suspension separates them on this one thread.
  asio::awaitable<void> drain(std::shared_ptr<Conn> conn) {
    while (!conn->pending.empty() && conn->open) {
      Item item = std::move(conn->pending.front());
      conn->pending.pop_front();
      if (!co_await conn->write(item)) break;
    }
    conn->writing = false;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The request is read as ordinary HTTP first, so that it can be recorded and refused before
    // any WebSocket upgrade.
    auto [rec, n] = co_await http::async_read(stream, buffer, req, kNoThrow);
    if (rec) co_return;
    int status = 0;
    std::string body;
    {
      std::lock_guard lock(mu);
      Handshake h;
      h.target = std::string(req.target());
      h.host = std::string(req[http::field::host]);
      h.hasAuthorization = req.count(http::field::authorization) > 0;
      h.authorization = std::string(req[http::field::authorization]);
      handshakes.push_back(h);
      status = refuseStatus;
      body = refuseBody;
      // A status set through RefuseWith takes precedence; the node check applies only when that is
      // 0.
      if (status == 0 && refuseEmptyNode && !hasNode(h.target)) {
        status = 400;
        body = "missing node query\n";
      }
    }
    if (status == 0 && !websocket::is_upgrade(req)) status = 400;
    if (status != 0) {
      // 11 is Beast's notation for HTTP/1.1.
      http::response<http::string_body> res{static_cast<http::status>(status), 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = body;
      res.keep_alive(false);
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }
    auto conn = std::make_shared<WsConn<Stream>>(std::move(stream));
    auto [aec] = co_await conn->ws.async_accept(req, kNoThrow);
    if (aec) co_return;
    // 0 lifts the limit on message size, so a large frame does not end the connection.
    conn->ws.read_message_max(0);
    {
      std::lock_guard lock(mu);
      conn->index = ++connections;
      connected = true;
    }
    // A newer connection takes over as the target of Send and Drop; the older one is still read
    // until it ends.
    current = conn;
    for (;;) {
      beast::flat_buffer frame;
      auto [ec, size] = co_await conn->ws.async_read(frame, kNoThrow);
      if (ec) break;
      // Taken after the await and released at the end of the iteration, so the lock is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mu);
      received.push_back({conn->index, beast::buffers_to_string(frame.data())});
    }
    conn->open = false;
    // Only the latest connection may clear this state. If connection 1 ends after connection 2 was
    // accepted, connected stays true.
    if (current == conn) {
      current.reset();
      std::lock_guard lock(mu);
      connected = false;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      // Agents under test run in this process; their child processes must not keep the
      // server's side of a connection open.
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      beast::tcp_stream stream(std::move(socket));
      if (!tls) {
        asio::co_spawn(ioc, serve(std::move(stream)), asio::detached);
        continue;
      }
      // The handshake runs in its own coroutine, so a client that stalls in it does not hold up
      // further accepts.
      asio::co_spawn(ioc, [this, s = std::move(stream)]() mutable -> asio::awaitable<void> {
        ssl::stream<beast::tcp_stream> secure(std::move(s), *tls);
        auto [hec] = co_await secure.async_handshake(ssl::stream_base::server, kNoThrow);
        if (hec) co_return;
        co_await serve(std::move(secure));
      }, asio::detached);
    }
  }
};

ControlPlane::ControlPlane(std::string certFile, std::string keyFile) : impl_(std::make_shared<Impl>()) {
  if (!certFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    impl_->tls->use_certificate_chain_file(certFile, ec);
    if (!ec) impl_->tls->use_private_key_file(keyFile, ssl::context::pem, ec);
    // A certificate or key that cannot be loaded ends the test process here rather than surfacing
    // later as failed handshakes.
    if (ec) std::abort();
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept loop must be queued before the thread starts, or run() would find no work and
  // return.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ControlPlane::~ControlPlane() {
  // Ends run() without closing connections politely; the join then guarantees that the thread no
  // longer uses the raw impl pointer.
  impl_->ioc.stop();
  impl_->thread.join();
}

int ControlPlane::Port() const { return impl_->port; }

std::string ControlPlane::URL(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

// Affects later upgrade requests only; an established connection stays up.
void ControlPlane::RefuseWith(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseStatus = status;
  impl_->refuseBody = std::move(body);
}

void ControlPlane::RefuseEmptyNode(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuseEmptyNode = on;
}

std::vector<ControlPlane::Handshake> ControlPlane::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

int ControlPlane::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool ControlPlane::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}

// Whether a connection exists is decided when the posted handler runs, not when Send is called.
// Posting also lets the handler use current without a lock, and keeps the order of frames sent
// from one thread.
void ControlPlane::Send(std::string frame) {
  asio::post(impl_->ioc, [impl = impl_.get(), frame = std::move(frame)] {
    auto conn = impl->current;
    if (!conn || !conn->open) return;
    conn->pending.push_back({false, frame});
    if (!conn->writing) {
      conn->writing = true;
      asio::co_spawn(impl->ioc, impl->drain(conn), asio::detached);
    }
  });
}

// Matches the reply by the fresh id, so other traffic does not disturb it. dataJSON must be valid
// JSON, because this parse throws otherwise. If several replies carry the id, the first received
// is returned.
bj::object ControlPlane::Call(const std::string& op, const std::string& dataJSON) {
  std::string id = base::newID();
  bj::value data = bj::parse(dataJSON);
  Send(protocol::EncodeCommand(op, &id, &data));
  EXPECT_TRUE(kivo::testing::WaitFor([&] { return !RepliesTo(id).empty(); }, std::chrono::seconds(30)))
      << "no reply to " << op << " " << dataJSON;
  auto replies = RepliesTo(id);
  // EXPECT_TRUE records a failure but carries on, so replies can be empty here.
  return replies.empty() ? bj::object{} : replies[0];
}

void ControlPlane::Drop(bool closeFrame) {
  asio::post(impl_->ioc, [impl = impl_.get(), closeFrame] {
    auto conn = impl->current;
    if (!conn) return;
    if (!closeFrame) {
      // Closing makes the pending read in serve fail, and serve then resets current and connected.
      conn->closeSocket();
      return;
    }
    // Queued like a frame, so messages sent earlier go out before the close.
    conn->pending.push_back({true, ""});
    if (!conn->writing) {
      conn->writing = true;
      asio::co_spawn(impl->ioc, impl->drain(conn), asio::detached);
    }
  });
}

std::vector<ControlPlane::Frame> ControlPlane::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<bj::value> ControlPlane::ReceivedJSON() const {
  std::vector<bj::value> out;
  for (const auto& frame : Received()) {
    boost::system::error_code ec;
    // Text that does not parse becomes a JSON null instead of throwing, so entries keep the same
    // positions as in Received.
    out.push_back(bj::parse(frame.text, ec));
  }
  return out;
}

std::vector<bj::object> ControlPlane::RepliesTo(const std::string& id) const {
  std::vector<bj::object> out;
  for (const auto& v : ReceivedJSON()) {
    const auto* o = v.if_object();
    if (!o) continue;
    const auto* op = o->if_contains("op");
    const auto* fid = o->if_contains("id");
    if (op && op->is_string() && op->get_string() == "reply" && fid && fid->is_string() &&
        fid->get_string() == id) {
      out.push_back(*o);
    }
  }
  return out;
}

std::vector<bj::object> ControlPlane::EventsOf(const std::string& deploymentId) const {
  std::vector<bj::object> out;
  for (const auto& v : ReceivedJSON()) {
    const auto* o = v.if_object();
    // An object with an "op" member is not counted as an event, even if it names the deployment.
    if (!o || o->contains("op")) continue;
    const auto* d = o->if_contains("deploymentId");
    if (d && d->is_string() && d->get_string() == deploymentId) out.push_back(*o);
  }
  return out;
}

}  // namespace kivo::agent::testing
