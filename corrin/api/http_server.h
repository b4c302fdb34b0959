#pragma once

// HttpServer accepts HTTP/1.x connections and answers them through a RootHandler. Each
// connection is one coroutine on a strand of its own, so it never races with itself, while the
// io_context may run on several threads. Requests of one connection are served in order
// (keep-alive and pipelining).
//
// The server reads a request's header first and decides from it alone, through the RootHandler
// (session guard and routing), what happens: an answer made at once (a refusal, a redirect) is
// sent without reading the body, and the connection then closes unless the request had none.
// Only a request that reaches a handler has its body read, up to the route's limit (BodyLimit):
// a body declared or sent larger is answered 413 "request body too large" and not read further.
//
// Time-outs (Options): a header must be complete headerTimeout after the connection was accepted
// or, on a kept-alive connection, after the next request's first byte, which must come within
// idleTimeout of the previous answer; a body must keep up minBodyRate on average and never
// stall for bodyStallTimeout. A connection that misses one is closed without an answer.
//
// Connections are capped (Options::maxConnections, by default the descriptor limit less a
// reserve for the database, log files and the process's own descriptors). At the cap, the
// connection that has waited longest for a request header is closed to admit the new one; only
// when every connection is past its header is the new one closed at once. Accepting never stops.
//
// While an ordinary handler runs, the connection keeps reading, so that a client that goes away
// cancels the handler's context; bytes of a pipelined next request are kept for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.h"
#include "corrin/api/router.h"

namespace kivo::api {

class HttpServer {
 public:
  struct Options {
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(75)};
    std::uint64_t minBodyRate = 10 * 1024;  // bytes per second, on average over the body
    std::chrono::milliseconds bodyStallTimeout{std::chrono::seconds(60)};
    // 0: the descriptor limit (RLIMIT_NOFILE) less kDescriptorReserve.
    std::size_t maxConnections = 0;
  };
  // Descriptors kept for everything but connections: the database and its journal, the log
  // files' cache (256), the listener, standard streams, the event loop's own.
  static constexpr std::size_t kDescriptorReserve = 320;

  HttpServer(boost::asio::io_context& ioc, RootHandler root);
  HttpServer(boost::asio::io_context& ioc, RootHandler root, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on addr, "host:port": an empty host listens on all interfaces, a name is
  // resolved, port 0 takes a free port. Errors read like "listen tcp :8080: bind: address already
  // in use" or "listen tcp: address 8080: missing port in address".
  base::Status Listen(const std::string& addr);
  // The port the listener is bound to.
  std::uint16_t Port() const;

  // Serves each accepted connection on the one of these io_contexts that has the fewest open,
  // instead of on the listener's own; each must be run by exactly one thread. A connection's
  // handlers then all run on one thread, with no strand around them: a hand-off between its steps
  // never wakes another thread, and only work passed between connections (an event to a browser's
  // stream, a command to an agent) crosses threads. Counting open connections rather than taking
  // turns keeps a busy agent and its watchers from piling onto one thread while another idles.
  // Call before Serve; the io_contexts must outlive every connection.
  void SpreadConnections(std::vector<boost::asio::io_context*> contexts);

  // Accepts connections until the listener fails; the result is always that error. Runs on the
  // io_context; the server must outlive it and every connection.
  boost::asio::awaitable<base::Status> Serve();

  // The connection cap in force, and the connections open now.
  std::size_t maxConnections() const { return maxConnections_; }
  std::size_t openConnections() const;

 private:
  // One open connection's entry, and the registry of them (the ones waiting for a header in the
  // order they began waiting).
  struct Slot;
  class Connections;
  enum class BodyRead { kComplete, kTooLarge, kFailed };

  boost::asio::awaitable<void> serveConnection(boost::beast::tcp_stream stream, std::shared_ptr<Slot> slot);
  // Reads the rest of the body into parser, at most limit bytes, under the body time-outs; a
  // failure other than kTooLarge has been answered or needs no answer, and ends the connection.
  boost::asio::awaitable<BodyRead> readBody(boost::beast::tcp_stream& stream,
                                            boost::beast::flat_buffer& buffer,
                                            boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                                            std::uint64_t limit);

  boost::asio::io_context& ioc_;
  RootHandler root_;
  Options options_;
  std::size_t maxConnections_;
  // Shared with every connection: a connection frame destroyed after the server (with its
  // io_context) still leaves the registry.
  std::shared_ptr<Connections> connections_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::io_context*> spread_;  // empty: connections stay on ioc_
  // Open connections on each io_context of spread_, shared with the connections.
  std::shared_ptr<std::vector<std::atomic<int>>> spreadLoad_;
  std::size_t next_ = 0;  // where the search for the least loaded io_context starts
};

}  // namespace kivo::api
