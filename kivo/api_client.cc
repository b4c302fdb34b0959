/*
 * Carries requests to the server over a fresh TCP connection each, with TLS on top when the URL is
 * secure, and opens deployment streams over WebSocket on the same base. Send and Watch both run
 * connectTCP, then tls() and handshakeTLS for a secure server, and hand the result to exchange or
 * upgrade, templates that serve the plain and the TLS stream alike. Call and Text sit on Send and
 * turn statuses outside 2xx into errors through AnswerError. Network failures travel as
 * base::Result or base::Status values, and the TLS context, built on first use, is kept for later
 * connections.
 */
#include "kivo/api_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace kivo::cli {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each co_await made with this yields a tuple that starts with the error code, so a network
// failure is a value to test and not an exception.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Reaching the server: a host that does not answer within this is down for a person waiting.
constexpr auto kConnectLimit = 10s;
// One request and its answer; the slowest answer corrin gives (a route push) takes up to 15 s.
constexpr auto kExchangeLimit = 60s;
// The largest answer read: a deployment's whole stored log can be long.
constexpr std::uint64_t kBodyLimit = 256ull << 20;

std::string text(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// The error is kept beside the context, so a CA file that failed to load fails each later secure
// request in the same way, without being read again.
struct ApiClient::Tls {
  ssl::context context{ssl::context::tls_client};
  std::optional<base::Error> error;
};

ApiClient::ApiClient(asio::any_io_executor ex, ServerUrl server, std::string token, std::string caFile)
    : ex_(std::move(ex)), server_(std::move(server)), token_(std::move(token)), caFile_(std::move(caFile)) {}

// Defined here, where Tls is complete: the unique_ptr cannot destroy a type that the header only
// declares.
ApiClient::~ApiClient() = default;

// Callers must look at error before they use the context, since a Tls comes back even when the CA
// file failed.
ApiClient::Tls& ApiClient::tls() {
  if (tls_) return *tls_;
  tls_ = std::make_unique<Tls>();
  beast::error_code ec;
  tls_->context.set_default_verify_paths(ec);  // a machine without a trust store may name a CA file
  // Without this the handshake would go through whatever the certificate, and the host check set
  // in handshakeTLS would have no effect.
  tls_->context.set_verify_mode(ssl::verify_peer);
  if (!caFile_.empty()) {
    // Opening the file first gives a plain message from errno when it is missing or unreadable,
    // instead of OpenSSL's wording.
    std::ifstream probe(caFile_);
    if (!probe) {
      tls_->error = base::PathError("open", caFile_, errno);
    } else if (tls_->context.load_verify_file(caFile_, ec); ec) {
      tls_->error = base::Error("load CA file " + caFile_ + ": " + ec.message());
    }
  }
  return *tls_;
}

namespace {

// A connected TCP stream to the server, or the reason there is none.
asio::awaitable<base::Result<beast::tcp_stream>> connectTCP(asio::any_io_executor ex, const ServerUrl& server) {
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(server.host, server.port, kNoThrow);
  if (rec) co_return base::Fail("cannot reach " + server.Text() + ": " + rec.message());
  beast::tcp_stream stream(ex);
  // One deadline for the whole connect, which tries the resolved addresses in turn: if the first
  // uses up 4 s, the rest share the remaining 6 s.
  stream.expires_after(kConnectLimit);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, kNoThrow);
  if (cec) co_return base::Fail("cannot reach " + server.Text() + ": " + text(cec));
  co_return std::move(stream);
}

// The TLS handshake with host name checks, on a connected stream.
asio::awaitable<base::Status> handshakeTLS(ssl::stream<beast::tcp_stream>& stream, const ServerUrl& server) {
  SSL* native = stream.native_handle();
  // An address is matched against the certificate's IP entries, not its names, and SNI carries
  // host names only, so a literal gets no server name.
  if (isIPLiteral(server.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), server.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, server.host.c_str());
    // Makes verification also demand that the certificate names this host. It has to be set before
    // the handshake, because the check happens during it.
    SSL_set1_host(native, server.host.c_str());
  }
  beast::get_lowest_layer(stream).expires_after(kConnectLimit);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (!ec) co_return base::Status{};
  // A rejected certificate shows in ec only as a general handshake failure, so the verify result
  // is asked first for the actual reason, such as an expired certificate.
  long verify = SSL_get_verify_result(native);
  if (verify != X509_V_OK) {
    co_return base::Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
  }
  co_return base::Fail("tls: " + text(ec));
}

// Needs a stream that is ready for data. One deadline covers both directions, so a write that
// takes 20 s leaves 40 s for the read.
template <class Stream>
asio::awaitable<base::Result<Response>> exchange(Stream& stream, http::request<http::string_body> req) {
  beast::get_lowest_layer(stream).expires_after(kExchangeLimit);
  auto [wec, written] = co_await http::async_write(stream, req, kNoThrow);
  if (wec) co_return base::Fail("send request: " + text(wec));
  beast::flat_buffer buffer;
  // A parser and not a plain response, because the body limit can be raised only on a parser. Past
  // the limit the read fails and no partial body is returned.
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (rec) co_return base::Fail("read answer: " + text(rec));
  auto& res = parser.get();
  Response out;
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  // Empty when the header is absent; when it occurs several times, this is the first.
  out.setCookie = std::string(res[http::field::set_cookie]);
  co_return out;
}

// Owns the WebSocket and reads one message per Next. Calls to Next must not overlap, as they share
// buffer_.
template <class Ws>
class WsEventStream : public EventStream {
 public:
  explicit WsEventStream(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) {}
  asio::awaitable<base::Result<bj::value>> Next() override {
    // async_read appends, so without this the second frame would be parsed together with the
    // first.
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, kNoThrow);
    if (ec) {
      if (ec == websocket::error::closed) co_return base::Fail("the server closed the stream");
      co_return base::Fail("stream: " + text(ec));
    }
    auto value = base::json::ParseOne(beast::buffers_to_string(buffer_.data()));
    // A bad frame fails this call only; the connection stays open.
    if (!value) co_return base::Fail(base::Error::Wrap("stream frame", value.error()));
    co_return std::move(*value);
  }
  // Closes the socket beneath WebSocket and TLS with no closing handshake, so it does not wait for
  // the server.
  void Cancel() override {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);  // nothing to report: the stream is done with
  }

 private:
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buffer_;
};

template <class Ws>
asio::awaitable<base::Result<std::unique_ptr<EventStream>>> upgrade(std::unique_ptr<Ws> ws, const ServerUrl& server,
                                                                  std::string target, std::string cookie) {
  // The stream keeps the decorator, so the cookie is captured by value; a reference would dangle
  // once this coroutine ends.
  ws->set_option(websocket::stream_base::decorator([cookie](websocket::request_type& req) {
    req.set(http::field::user_agent, "kivo");
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
  }));
  // corrin pings an idle stream; no limit of our own on reads, since a deployment may be quiet
  // for as long as its build takes.
  ws->read_message_max(kBodyLimit);
  beast::get_lowest_layer(*ws).expires_after(kConnectLimit);
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, server.hostHeader, target, kNoThrow);
  if (ec) {
    if (res.result_int() == 401) {
      co_return base::Fail(base::Error::WithCause("unauthorized: run kivo login", ErrUnauthorized));
    }
    if (res.result_int() != 0) {
      Response answer{static_cast<int>(res.result_int()), res.body(), ""};
      co_return base::Fail(base::Error::Wrap("stream", AnswerError(answer)));
    }
    co_return base::Fail("stream: " + text(ec));
  }
  // The handshake's deadline must go, or a read still waiting ten seconds after it was set would
  // fail with a timeout.
  beast::get_lowest_layer(*ws).expires_never();
  co_return std::unique_ptr<EventStream>(std::make_unique<WsEventStream<Ws>>(std::move(ws)));
}

}  // namespace

// Tries three sources until one gives text. {"error":"busy"} gives busy, a plain body is trimmed
// and used, and an empty body with status 502 gives HTTP 502. A JSON body without such a string is
// returned whole.
std::string AnswerText(const Response& res) {
  std::string message;
  auto value = base::json::ParseOne(res.body);
  if (value && value->is_object()) {
    if (auto* e = value->get_object().if_contains("error"); e && e->is_string()) message = std::string(e->get_string());
  }
  if (message.empty()) message = std::string(base::TrimSpace(res.body));
  if (message.empty()) message = "HTTP " + std::to_string(res.status);
  return message;
}

base::Error AnswerError(const Response& res) {
  std::string message = AnswerText(res);
  // ErrUnauthorized goes in as the cause, so a caller can recognize a 401 without matching text.
  if (res.status == 401) return base::Error::WithCause(message + ": run kivo login", ErrUnauthorized);
  return base::Error(message);
}

asio::awaitable<base::Result<Response>> ApiClient::Send(Verb method, std::string path, std::string body) {
  http::request<http::string_body> req(method, server_.Target(path), 11);
  req.set(http::field::host, server_.hostHeader);
  req.set(http::field::user_agent, "kivo");
  if (!token_.empty()) req.set(http::field::cookie, "kivo_session=" + token_);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  // Must follow the body, since it derives Content-Length from the body's size at this moment.
  req.prepare_payload();
  auto tcp = co_await connectTCP(ex_, server_);
  if (!tcp) co_return std::unexpected(tcp.error());
  if (!server_.secure) {
    auto res = co_await exchange(*tcp, std::move(req));
    co_return res;
  }
  // Reached only for a secure server, so a bad CA file does not get in the way of plain http.
  auto& t = tls();
  if (t.error) co_return std::unexpected(*t.error);
  ssl::stream<beast::tcp_stream> stream(std::move(*tcp), t.context);
  auto shaken = co_await handshakeTLS(stream, server_);
  if (!shaken) co_return std::unexpected(shaken.error());
  auto res = co_await exchange(stream, std::move(req));
  co_return res;
}

// body is encoded before the first wait, so it must stay valid until the call is awaited, and a
// null pointer sends no payload.
asio::awaitable<base::Result<bj::value>> ApiClient::Call(Verb method, std::string path, const bj::value* body) {
  std::string text = body ? base::json::Encode(*body) : "";
  auto res = co_await Send(method, std::move(path), std::move(text));
  if (!res) co_return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299) co_return std::unexpected(AnswerError(*res));
  auto value = base::json::ParseOne(res->body);
  if (!value) co_return std::unexpected(base::Error::Wrap("answer", value.error()));
  co_return std::move(*value);
}

asio::awaitable<base::Result<std::string>> ApiClient::Text(std::string path) {
  auto res = co_await Send(Verb::get, std::move(path));
  if (!res) co_return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299) co_return std::unexpected(AnswerError(*res));
  co_return std::move(res->body);
}

// Takes the same steps as Send, but the WebSocket lives on the heap, because it moves into the
// returned EventStream and outlives this coroutine.
asio::awaitable<base::Result<std::unique_ptr<EventStream>>> ApiClient::Watch(std::string deploymentId) {
  std::string target = server_.Target("/ws/deployments/" + deploymentId);
  std::string cookie = token_.empty() ? "" : "kivo_session=" + token_;
  auto tcp = co_await connectTCP(ex_, server_);
  if (!tcp) co_return std::unexpected(tcp.error());
  if (!server_.secure) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(*tcp));
    auto stream = co_await upgrade(std::move(ws), server_, std::move(target), std::move(cookie));
    co_return stream;
  }
  auto& t = tls();
  if (t.error) co_return std::unexpected(*t.error);
  auto ws = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(*tcp), t.context);
  // next_layer is the TLS stream inside the WebSocket; its handshake must finish before upgrade
  // sends the HTTP request through it.
  auto shaken = co_await handshakeTLS(ws->next_layer(), server_);
  if (!shaken) co_return std::unexpected(shaken.error());
  auto stream = co_await upgrade(std::move(ws), server_, std::move(target), std::move(cookie));
  co_return stream;
}

}  // namespace kivo::cli
