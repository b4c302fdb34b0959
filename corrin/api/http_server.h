#pragma once

// HttpServer accepts HTTP/1.x connections and answers them through a RootHandler. Each
// connection is one coroutine on a strand of its own, so it never races with itself, while the
// io_context may run on several threads. Requests of one connection are served in order
// (keep-alive and pipelining). There are no read, write or idle time-outs: a peer that vanishes
// is noticed when the network reports it.
//
// While an ordinary handler runs, the connection keeps reading, so that a client that goes away
// cancels the handler's context; bytes of a pipelined next request are kept for it.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/error.h"
#include "corrin/api/router.h"

namespace kivo::api {

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& ioc, RootHandler root);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on addr, "host:port": an empty host listens on all interfaces, a name is
  // resolved, port 0 takes a free port. Errors read like "listen tcp :8080: bind: address already
  // in use" or "listen tcp: address 8080: missing port in address".
  base::Status Listen(const std::string& addr);
  // The port the listener is bound to.
  std::uint16_t Port() const;

  // Serves accepted connections on these io_contexts in turn, each meant to be run by one thread,
  // instead of on the listener's own. A connection's handlers then all run on one thread: a hand-off
  // between its steps never wakes another thread, and only work passed between connections (an
  // event to a browser's stream, a command to an agent) crosses threads. Call before Serve; the
  // io_contexts must outlive every connection.
  void SpreadConnections(std::vector<boost::asio::io_context*> contexts);

  // Accepts connections until the listener fails; the result is always that error. Runs on the
  // io_context; the server must outlive it and every connection.
  boost::asio::awaitable<base::Status> Serve();

 private:
  boost::asio::awaitable<void> serveConnection(boost::beast::tcp_stream stream);

  boost::asio::io_context& ioc_;
  RootHandler root_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::io_context*> spread_;  // empty: connections stay on ioc_
  std::size_t next_ = 0;                          // the io_context of the next connection
};

}  // namespace kivo::api
