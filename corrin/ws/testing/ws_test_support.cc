/*
 * Runs both ends of loopback HTTP and WebSocket exchanges. On the server side an accept loop gives
 * each connection a coroutine that reads one request, picks a handler by path and hands the stream
 * over. On the client side one thread runs the socket: a read loop collects messages under a
 * mutex, while calls from other threads are spawned onto that thread and waited for. The IoThreads
 * must outlive a FrontServer built on them, because its destructor still needs a running thread to
 * close the acceptor and finish the coroutines.
 */
#include "corrin/ws/testing/ws_test_support.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kivo::ws::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Completions arrive as a tuple that starts with the error code, so a failed operation is a value
// to test instead of an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The guard counts as work; without it run() would return at once on an io_context that has
// nothing queued yet.
IoThreads::IoThreads(int n) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  work_.reset();
  // stop() abandons whatever is still queued or suspended, so the joins below do not wait for
  // unfinished coroutines.
  io_.stop();
  for (auto& t : threads_) t.join();
}

FrontServer::FrontServer(IoThreads& threads, std::map<std::string, StreamHandler> routes)
    : routes_(std::move(routes)), acceptor_(threads.io()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Port 0 lets the system choose, so the real number is known only after bind.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

FrontServer::~FrontServer() {
  // Closing makes the pending accept complete with an error, which is what ends acceptLoop. The
  // posted lambda and both coroutines use this object, hence the wait for all three signs below.
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    closed_ = true;
  });
  auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while ((active_.load() > 0 || !closed_.load() || !loopEnded_.load()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

asio::awaitable<void> FrontServer::acceptLoop() {
  for (;;) {
    // The accepted socket takes the strand as its executor and serve is spawned on the same one,
    // so a connection's handlers never run at the same time even with several io threads.
    auto strand = asio::make_strand(acceptor_.get_executor());
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kNoThrow);
    if (ec) break;
    ++active_;  // counted from here, so the server cannot go before serve has started
    asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
  }
  loopEnded_ = true;
}

asio::awaitable<void> FrontServer::serve(tcp::socket socket) {
  // Declared before the stream, buffer and request, so it is destroyed after them, and on every
  // way out, including an exception from the handler.
  struct Done {
    std::atomic<int>& active;
    ~Done() { --active; }  // last: the server may go as soon as this reads 0
  } done{active_};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  HttpRequest request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, kNoThrow);
  if (ec) co_return;
  std::string path(request.target());
  // Without a '?' find gives npos and the whole target stays; "/ws?id=1" becomes "/ws".
  path = path.substr(0, path.find('?'));
  const StreamHandler* handler = nullptr;
  std::size_t best = 0;
  for (const auto& [prefix, h] : routes_) {
    // For path "/ws/agent" with routes "/" and "/ws", best goes from 1 to 3 and "/ws" wins. The >=
    // lets an empty prefix match as a fallback while best is still 0.
    if (path.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      handler = &h;
    }
  }
  if (!handler) {
    http::response<http::string_body> res{http::status::not_found, request.version()};
    res.body() = "404 page not found\n";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, kNoThrow);
    co_return;
  }
  // The buffer goes along because the read may have taken in bytes that follow the request.
  co_await (*handler)(std::move(request), std::move(stream), std::move(buffer));
  // Counted before active_ drops, so a connection no longer active is already in finished_.
  // Unreadable requests and 404 answers are not counted.
  ++finished_;
}

std::string RawExchange(unsigned short port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(text), ec);
  // Asynchronous, so that the wait is bounded (a blocking read waits out a receive time-out).
  std::string answer;
  asio::async_read(socket, asio::dynamic_buffer(answer), [](boost::system::error_code, std::size_t) {});
  // Returns early once the read ends, since no other work is left in this io_context. At the
  // limit, answer holds what has arrived so far.
  io.run_for(kWaitLimit);
  socket.close(ec);
  return answer;
}

http::response<http::string_body> ParseResponse(const std::string& text) {
  http::response_parser<http::string_body> parser;
  // Without eager, put would stop after the header and leave the body unparsed.
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(text), ec);
  if (ec || !parser.is_header_done()) return {};
  // A body sent without a length ends where the connection does, so the parser has to be told that
  // the input is over.
  if (!parser.is_done()) parser.put_eof(ec);
  return parser.release();
}

std::string UpgradeRequest(unsigned short port, const std::string& target,
                           const std::vector<std::string>& headerLines) {
  std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  bool ownKey = false;
  for (const auto& line : headerLines) {
    text += line + "\r\n";
    // The match is case-sensitive: a key line in another spelling is sent in addition to the
    // default one.
    if (line.starts_with("Sec-WebSocket-Key:")) ownKey = true;
  }
  if (!ownKey) text += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  return text + "\r\n";
}

struct WsClient::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  websocket::stream<beast::tcp_stream> ws{io};
  std::thread thread;

  mutable std::mutex mu;  // guards messages, allText, ended
  mutable std::condition_variable changed;
  std::vector<std::string> messages;
  bool allText = true;
  bool ended = false;

  // The thread must be joined before the members go, as it uses ws, mu and changed.
  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  asio::awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      // Taken after the await and released at the end of each pass, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
        changed.notify_all();
        co_return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      if (!ws.got_text()) allText = false;
      buffer.consume(buffer.size());
      changed.notify_all();
    }
  }

  // The operations below take what they need as parameters: a coroutine's frame keeps those, and
  // the client outlives every operation it runs.
  asio::awaitable<boost::system::error_code> handshake(unsigned short port, std::string target) {
    auto& socket = beast::get_lowest_layer(ws);
    // One deadline covers both connect and handshake. It is lifted afterwards, or it would later
    // cut off a connection that is merely idle.
    socket.expires_after(kWaitLimit);
    auto [ec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
    if (ec) co_return ec;
    auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), target, kNoThrow);
    socket.expires_never();
    co_return hec;
  }

  asio::awaitable<bool> write(std::string text, bool binary) {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
    co_return !ec;
  }

  asio::awaitable<bool> writeAll(std::vector<std::string> texts) {
    // The binary option persists between writes, so an earlier binary Send would otherwise carry
    // over.
    ws.binary(false);
    for (const auto& text : texts) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
      if (ec) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> close() {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kNoThrow);
    co_return !ec;
  }

  // Runs on the client's thread, where the read loop also uses the socket. Closing fails the
  // pending read, which sets ended. The result is a bool because run needs a value to put in its
  // optional.
  asio::awaitable<bool> drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return true;
  }

  // Runs op on the client's thread and waits for it.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    // Must be called from another thread: the client's own would block here and never get to run
    // op. After a time-out op is not cancelled.
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    return Await(future);
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  if (!Ended()) Drop();
}

std::unique_ptr<WsClient> WsClient::Dial(unsigned short port, const std::string& target,
                                         const std::map<std::string, std::string>& headers,
                                         std::string* error) {
  auto impl = std::make_unique<Impl>();
  auto* raw = impl.get();
  raw->thread = std::thread([raw] { raw->io.run(); });
  // Set before the handshake is spawned, since it shapes the upgrade request. A header given here
  // replaces a field of the same name.
  raw->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  auto result = raw->run(raw->handshake(port, target));
  // Both this wait and the socket's deadline are kWaitLimit, so a slow handshake may be reported
  // with this text or with the socket's own error. An empty reason means success.
  std::string reason = !result ? "handshake timed out" : (*result ? result->message() : "");
  if (!reason.empty()) {
    if (error) *error = reason;
    return nullptr;
  }
  raw->ws.text(true);
  // Started only now because messages can be read only after the handshake. The raw pointer stays
  // valid when impl is moved, as the Impl itself does not move.
  asio::co_spawn(raw->io, raw->readLoop(), asio::detached);
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

bool WsClient::Send(const std::string& text, bool binary) {
  // No result within the limit counts as a failed write.
  return impl_->run(impl_->write(text, binary)).value_or(false);
}

bool WsClient::SendAll(std::vector<std::string> texts) {
  return impl_->run(impl_->writeAll(std::move(texts))).value_or(false);
}

std::size_t WsClient::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages.size();
}

std::vector<std::string> WsClient::Messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

// True as well while no message has arrived.
bool WsClient::AllText() const {
  std::lock_guard lock(impl_->mu);
  return impl_->allText;
}

bool WsClient::WaitMessages(std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Only the count ends the wait early: if the connection ends short of n, this still waits out
  // the limit.
  return impl_->changed.wait_for(lock, kWaitLimit, [&] { return impl_->messages.size() >= n; });
}

bool WsClient::Ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

bool WsClient::WaitEnded() const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, kWaitLimit, [&] { return impl_->ended; });
}

void WsClient::Close() {
  // The closing handshake and the wait for the reader each have their own limit, so with 10
  // seconds each this can take up to 20.
  impl_->run(impl_->close());
  WaitEnded();
}

void WsClient::Drop() {
  impl_->run(impl_->drop());
  WaitEnded();
}

}  // namespace kivo::ws::testing
