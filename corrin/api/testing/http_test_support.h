#pragma once

// Test support for corrin's HTTP side: a server on 127.0.0.1 with a port of its own, and a
// blocking HTTP/1.1 client for one connection. Every read ends when the server answers or closes.

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "corrin/api/http.h"
#include "corrin/api/http_server.h"

namespace kivo::api::testing {

// Serves root on 127.0.0.1 (port 0) with two I/O threads until destruction.
class LoopbackServer {
 public:
  explicit LoopbackServer(RootHandler root);
  LoopbackServer(RootHandler root, HttpServer::Options options);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return server_.Port(); }
  const HttpServer& server() const { return server_; }

 private:
  boost::asio::io_context ioc_;
  HttpServer server_;
  std::vector<std::jthread> threads_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);

  // Sends one request (Host set, Content-Length from body) and reads its answer.
  HttpResponse Send(const std::string& method, const std::string& target, const Headers& headers = {},
                    const std::string& body = "");
  // Reads the next answer; head skips the body an answer to HEAD announces.
  HttpResponse Read(bool head = false);
  // Writes bytes as they stand.
  void Write(std::string_view bytes);
  // The same where the server may close the connection meanwhile: whether all were written.
  bool TryWrite(std::string_view bytes);
  // Everything until the server closes the connection, including bytes already buffered.
  std::string ReadAll();
  void Close();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace kivo::api::testing
