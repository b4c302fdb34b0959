#pragma once

// Test and benchmark support for the hub's endpoints: io threads, a small HTTP front that hands
// each connection to a StreamHandler as corrin's server does, a WebSocket client, and a raw
// HTTP exchange for answers given before an upgrade. Loopback only; every wait is bounded.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "corrin/http/request.h"

namespace kivo::ws::testing {

using http::HttpRequest;
using http::StreamHandler;

inline constexpr std::chrono::seconds kWaitLimit{10};

// An io_context run by n threads until destruction.
class IoThreads {
 public:
  explicit IoThreads(int n = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs task on a strand of its own; the future holds its result.
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task),
                                 boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The result of a future, or nullopt when it is not ready in time.
template <class T>
std::optional<T> Await(std::future<T>& future, std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Listens on 127.0.0.1 (port 0), reads one request per connection and hands request, stream and
// leftover bytes to the handler of the longest matching path prefix, each connection on a strand
// of its own. Requests without a handler get 404. Its destruction waits (bounded) for the
// handlers still running, whose clients must be gone by then, so that nothing of theirs outlives
// the io threads.
class FrontServer {
 public:
  FrontServer(IoThreads& threads, std::map<std::string, StreamHandler> routes);
  ~FrontServer();

  unsigned short port() const { return port_; }
  // How many handler calls have returned, and how many connections are being served.
  int finished() const { return finished_.load(); }
  int active() const { return active_.load(); }

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  std::map<std::string, StreamHandler> routes_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> finished_{0};
  std::atomic<int> active_{0};
  std::atomic<bool> closed_{false};     // the acceptor is closed
  std::atomic<bool> loopEnded_{false};  // the accept loop has ended
};

// Sends text as it stands and reads until the server closes: the whole answer, or what came
// before the limit.
std::string RawExchange(unsigned short port, const std::string& text);
// The answer's status, headers and body, parsed from RawExchange's text (an empty status 0 on a
// parse failure).
boost::beast::http::response<boost::beast::http::string_body> ParseResponse(const std::string& text);
// A WebSocket upgrade request for target with the given extra header lines ("Name: value"); a
// line of its own for "Sec-WebSocket-Key" replaces the valid default key.
std::string UpgradeRequest(unsigned short port, const std::string& target,
                           const std::vector<std::string>& headerLines);

// A WebSocket client on a thread of its own. Messages it receives are collected; every operation
// waits at most kWaitLimit.
class WsClient {
 public:
  // Connects to ws://127.0.0.1:port<target> with extra headers; nullptr (and the reason in error)
  // when the handshake fails.
  static std::unique_ptr<WsClient> Dial(unsigned short port, const std::string& target,
                                        const std::map<std::string, std::string>& headers = {},
                                        std::string* error = nullptr);
  ~WsClient();

  // Writes one text (or binary) message; false when the write failed.
  bool Send(const std::string& text, bool binary = false);
  // Writes each text as one message, back to back; false when a write failed.
  bool SendAll(std::vector<std::string> texts);
  // How many messages have arrived so far.
  std::size_t Received() const;
  // Messages received so far, in order, and whether each was a text message.
  std::vector<std::string> Messages() const;
  bool AllText() const;
  // Waits until at least n messages have arrived; false when they did not in time.
  bool WaitMessages(std::size_t n) const;
  // Performs the closing handshake, then waits for the reader to end.
  void Close();
  // Drops the TCP connection without a closing handshake.
  void Drop();
  // Whether the connection has ended (the reader saw an error or a close).
  bool Ended() const;
  // Waits for the end; false when it did not come in time.
  bool WaitEnded() const;

  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::ws::testing
