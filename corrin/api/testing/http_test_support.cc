/*
 * Runs an HTTP server on background threads and talks to it over a blocking socket, with
 * well-formed requests or raw bytes. The client keeps one buffer across reads, so bytes that
 * arrive behind one response wait there for the next Read or ReadAll. Connecting, Send, Read and
 * Write report socket errors as failed expectations, while TryWrite returns them.
 */
#include "corrin/api/testing/http_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace kivo::api::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackServer::LoopbackServer(RootHandler root) : LoopbackServer(std::move(root), HttpServer::Options{}) {}

LoopbackServer::LoopbackServer(RootHandler root, HttpServer::Options options)
    : server_(ioc_, std::move(root), options) {
  auto listening = server_.Listen("127.0.0.1:0");
  EXPECT_TRUE(listening.has_value()) << listening.error().message();
  // Serve is queued before the threads start: run() returns at once on a context without work.
  asio::co_spawn(ioc_, server_.Serve(), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // stop() makes run() return without waiting for open connections; clearing the vector then joins
  // both threads while server_ and ioc_ still exist.
  ioc_.stop();
  threads_.clear();
}

HttpClient::HttpClient(std::uint16_t port) : socket_(ioc_) {
  boost::system::error_code ec;
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

HttpResponse HttpClient::Send(const std::string& method, const std::string& target,
                              const Headers& headers, const std::string& body) {
  HttpRequest req;
  req.method_string(method);
  req.target(target);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(socket_, req, ec);
  EXPECT_FALSE(ec) << ec.message();
  return Read(method == "HEAD");
}

HttpResponse HttpClient::Read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.skip(head);
  // Lifts Beast's default body limit, so a large response does not fail the read.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  return parser.release();
}

void HttpClient::Write(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  EXPECT_FALSE(ec) << ec.message();
}

bool HttpClient::TryWrite(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

std::string HttpClient::ReadAll() {
  // Bytes an earlier Read took beyond its own response come first, or the result would lack its
  // beginning.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.clear();
  char chunk[4096];
  for (;;) {
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

void HttpClient::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace kivo::api::testing
