/*
 * Opens the agent's WebSocket connection and wraps it as a Connection. Dial parses the URL, asks
 * whether a proxy applies, connects TCP, requests a tunnel if there is a proxy, runs the TLS
 * handshake for wss and ends with the WebSocket upgrade. One deadline, set on the TCP stream,
 * bounds everything from connecting to the upgrade; after that the WebSocket layer's own limits
 * take over. The TLS context and options are prepared once by New and used by each Dial. Awaited
 * network calls report error codes, which are turned into texts here.
 */
#include "agentlib/agent/dialer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace kivo::agent {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes a co_await yield a tuple that starts with the error code instead of throwing, so callers
// unpack it and word the failure themselves.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Network error texts in the short lower-case form the agent's log lines carry.
std::string errorText(const error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::eof) return "EOF";
  // operation_aborted is a system error too (ECANCELED), so it has to be picked out before the
  // system_category test turns it into plain errno text.
  if (ec == asio::error::operation_aborted) return "use of closed network connection";
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// The sample's own value plays no part, so one constant stands for its whole family of errors.
bool sameCategory(const error_code& ec, const error_code& sample) {
  return &ec.category() == &sample.category();
}

std::string closeText(const websocket::close_reason& reason) {
  // A close frame without a status is none in Beast and is shown as 1005, the code reserved for
  // this. A close 1001 with the reason "bye" gives "websocket: close 1001 (going away): bye".
  int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
  std::string out = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000: out += " (normal)"; break;
    case 1001: out += " (going away)"; break;
    case 1002: out += " (protocol error)"; break;
    case 1003: out += " (unsupported data)"; break;
    case 1005: out += " (no status)"; break;
    case 1006: out += " (abnormal closure)"; break;
    case 1007: out += " (invalid payload data)"; break;
    case 1008: out += " (policy violation)"; break;
    case 1009: out += " (message too big)"; break;
    case 1010: out += " (mandatory extension missing)"; break;
    case 1011: out += " (internal server error)"; break;
    case 1015: out += " (TLS handshake error)"; break;
    default: break;
  }
  if (!reason.reason.empty()) out += ": " + std::string(reason.reason.c_str());
  return out;
}

std::string base64(std::string_view in) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 4 bytes
  // in need 4 * (6 / 3) + 1 = 9. The returned length leaves the NUL out, so resize cuts the string
  // to 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A connection after its handshake, over plain TCP or TLS: Next is the layer below the WebSocket,
// and get_lowest_layer reaches the TCP stream under either. Beast permits one read and one write
// to be outstanding together but not two of the same kind, so callers must take turns within each
// direction.
template <class Next>
class WsConnection final : public Connection {
 public:
  WsConnection(std::unique_ptr<websocket::stream<Next>> ws, std::string addrs, std::size_t messageMax)
      : ws_(std::move(ws)), addrs_(std::move(addrs)), messageMax_(messageMax) {}

  asio::awaitable<base::Result<std::string>> Read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, kNoThrow);
    if (!ec) co_return beast::buffers_to_string(buffer.data());
    // ec says only that the connection was closed by a close frame; the peer's code and text are
    // kept in reason().
    if (ec == websocket::error::closed) co_return base::Fail(closeText(ws_->reason()));
    if (ec == websocket::error::message_too_big) {
      co_return base::Fail("websocket: message longer than " + std::to_string(messageMax_) + " bytes");
    }
    // The transport ended without a close frame. 1006 is the code reserved for that and is not
    // sent on the wire.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset) {
      co_return base::Fail("websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    co_return base::Fail(netText("read", ec));
  }

  // text is referred to, not copied, so it must stay alive and unchanged until the write has
  // finished.
  asio::awaitable<base::Status> Write(const std::string& text) override {
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), kNoThrow);
    if (!ec) co_return base::Status{};
    if (ec == websocket::error::closed) co_return base::Fail("websocket: close sent");
    co_return base::Fail(netText("write", ec));
  }

  void Cork(bool on) override {
    // TCP_CORK makes the kernel hold back partly filled segments, so small frames written while
    // corked can share packets; clearing it sends what is left.
    int flag = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(*ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &flag,
                 sizeof flag);
  }

  // Drops the socket without a closing handshake. A read or write in progress then ends with
  // operation_aborted, reported as "use of closed network connection".
  void Close() override { beast::get_lowest_layer(*ws_).close(); }

 private:
  std::string netText(const char* op, const error_code& ec) const {
    if (ec == asio::error::operation_aborted) return std::string(op) + " tcp " + addrs_ + ": " + errorText(ec);
    return std::string(op) + " tcp " + addrs_ + ": " + op + ": " + errorText(ec);
  }

  std::unique_ptr<websocket::stream<Next>> ws_;
  const std::string addrs_;  // "local->remote", for error texts
  const std::size_t messageMax_;
};

asio::awaitable<base::Result<beast::tcp_stream>> connectTCP(const std::string& host,
                                                           const std::string& port,
                                                           std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kNoThrow);
  if (rec) {
    std::string why = rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again
                          ? "no such host"
                          : errorText(rec);
    co_return base::Fail("dial tcp: lookup " + host + ": " + why);
  }
  beast::tcp_stream stream(ex);
  // An absolute time, so the attempts below share it; it moves along with the returned stream and
  // bounds the tunnel, TLS and upgrade steps as well.
  stream.expires_at(deadline);
  // Endpoints are tried one by one so each socket is marked close-on-exec before it connects:
  // the git, go and docker children of running deployments must not hold the connection open.
  error_code last = asio::error::host_not_found;
  // Names the host until an endpoint is tried, then the latest endpoint, so the final text points
  // at the attempt that failed.
  std::string where = host + ":" + port;
  for (const auto& entry : endpoints) {
    where = endpointText(entry.endpoint());
    stream.socket().close();
    error_code oec;
    stream.socket().open(entry.endpoint().protocol(), oec);
    if (oec) {
      last = oec;
      continue;
    }
    ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    auto [cec] = co_await stream.async_connect(entry.endpoint(), kNoThrow);
    if (!cec) co_return std::move(stream);
    last = cec;
    // The deadline is shared, so once it has passed the remaining endpoints have no time left.
    if (cec == beast::error::timeout) break;
  }
  if (last == beast::error::timeout) co_return base::Fail("dial tcp " + where + ": i/o timeout");
  co_return base::Fail("dial tcp " + where + ": connect: " + errorText(last));
}

// For error texts. An address that cannot be read comes out as a zero endpoint, because the ec
// overloads do not throw.
std::string streamAddrs(beast::tcp_stream& stream) {
  error_code ec;
  auto local = stream.socket().local_endpoint(ec);
  auto remote = stream.socket().remote_endpoint(ec);
  return endpointText(local) + "->" + endpointText(remote);
}

// Asks the proxy for a tunnel to hostPort; the stream then carries the tunnel.
asio::awaitable<base::Status> openTunnel(beast::tcp_stream& stream, const std::string& hostPort,
                                         const ProxyURL& proxy) {
  http::request<http::empty_body> req{http::verb::connect, hostPort, 11};
  req.set(http::field::host, hostPort);
  if (proxy.username && proxy.password) {
    req.set(http::field::proxy_authorization, "Basic " + base64(*proxy.username + ":" + *proxy.password));
  }
  auto addrs = streamAddrs(stream);
  auto [wec, written] = co_await http::async_write(stream, req, kNoThrow);
  if (wec) co_return base::Fail("write tcp " + addrs + ": " + errorText(wec));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body; what follows belongs to the tunnel
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  if (rec) co_return base::Fail("read tcp " + addrs + ": " + errorText(rec));
  const auto& res = parser.get();
  // The proxy's reason phrase becomes the error: "HTTP/1.1 407 Proxy Authentication Required"
  // fails with "Proxy Authentication Required".
  if (res.result_int() != 200) co_return base::Fail(std::string(res.reason()));
  co_return base::Status{};
}

template <class Next>
asio::awaitable<base::Result<std::shared_ptr<Connection>>> upgrade(
    std::unique_ptr<websocket::stream<Next>> ws, const std::string& hostHeader,
    const std::string& target, const DialOptions& options, std::string addrs) {
  const std::string& token = options.token;
  // The decorator is stored in ws, which outlives this call, so it captures its own copy of the
  // token.
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(http::field::user_agent, "kivo-agent");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
  ws->read_message_max(options.messageMax);
  // Masking keys need no cryptographic strength against corrin; the fast generator saves per-frame work.
  ws->secure_prng(false);
  websocket::response_type res;
  auto [ec] = co_await ws->async_handshake(res, hostHeader, target, kNoThrow);
  if (ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      co_return base::Fail("read tcp " + addrs + ": EOF");
    }
    // Any answer but a well-formed 101 with the right accept key.
    if (sameCategory(ec, websocket::error::upgrade_declined) || sameCategory(ec, http::error::bad_version)) {
      co_return base::Fail("websocket: bad handshake");
    }
    co_return base::Fail("read tcp " + addrs + ": " + errorText(ec));
  }
  // The handshake limit ends with the handshake; from now on the WebSocket layer pings corrin and
  // ends a read once the peer has been silent for the pong limit.
  beast::get_lowest_layer(*ws).expires_never();
  // Set only now that the TCP stream's timer is off: Beast's WebSocket timeouts are not meant to
  // run alongside it.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.handshakeTimeout;
  limits.idle_timeout = options.pongTimeout;
  limits.keep_alive_pings = true;
  ws->set_option(limits);
  co_return std::make_shared<WsConnection<Next>>(std::move(ws), std::move(addrs), options.messageMax);
}

}  // namespace

struct Dialer::Impl {
  DialOptions options;
  ssl::context tls{ssl::context::tls_client};
};

Dialer::Dialer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
Dialer::~Dialer() = default;

base::Result<std::unique_ptr<Dialer>> Dialer::New(DialOptions options) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  impl->tls.set_default_verify_paths(ec);  // a machine without a trust store still takes a CA file
  // verify_peer covers the certificate chain only; matching the host is set up for each connection
  // in Dial.
  impl->tls.set_verify_mode(ssl::verify_peer);
  if (!options.caFile.empty()) {
    // Opened first to get an errno for a missing or unreadable file; load_verify_file then adds
    // its certificates to those already configured.
    std::ifstream probe(options.caFile);
    if (!probe) return base::Fail(base::PathError("open", options.caFile, errno));
    impl->tls.load_verify_file(options.caFile, ec);
    if (ec) return base::Fail("load CA file " + options.caFile + ": " + ec.message());
  }
  impl->options = std::move(options);
  return std::unique_ptr<Dialer>(new Dialer(std::move(impl)));
}

// address is taken by value because the coroutine may start after the caller's string is gone, and
// parsed is only a view of it.
asio::awaitable<base::Result<std::shared_ptr<Connection>>> Dialer::Dial(std::string address) {
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.handshakeTimeout;
  auto parsed = boost::urls::parse_uri(address);
  std::string scheme = parsed ? std::string(parsed->scheme()) : "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!parsed || (scheme != "ws" && scheme != "wss") || parsed->has_userinfo()) {
    co_return base::Fail("malformed ws or wss URL");
  }
  const bool secure = scheme == "wss";
  const std::string host = parsed->host_address();
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  const std::string hostHeader(parsed->encoded_host_and_port());
  const std::string hostPort = std::string(parsed->encoded_host()) + ":" + port;
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto proxy = ProxyFor(impl_->options.proxy, secure, host, port);
  if (!proxy) co_return std::unexpected(proxy.error());
  if (*proxy && (*proxy)->scheme != "http") co_return base::Fail("proxy: unknown scheme: " + (*proxy)->scheme);

  // One co_await per statement: g++ 12 miscompiles co_await inside a conditional expression.
  const std::string& dialHost = *proxy ? (*proxy)->host : host;
  const std::string& dialPort = *proxy ? (*proxy)->port : port;
  auto stream = co_await connectTCP(dialHost, dialPort, deadline);
  if (!stream) co_return std::unexpected(stream.error());
  // With a proxy, only the proxy's own name was looked up here; the target's name goes to it
  // unresolved in hostPort.
  if (*proxy) {
    auto tunnel = co_await openTunnel(*stream, hostPort, **proxy);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }
  std::string addrs = streamAddrs(*stream);

  if (!secure) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(*stream));
    co_return co_await upgrade(std::move(ws), hostHeader, target, impl_->options, std::move(addrs));
  }

  auto ws = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(*stream), impl_->tls);
  SSL* native = ws->next_layer().native_handle();
  // A name is sent as SNI, so the server can choose its certificate, and is matched against that
  // certificate. SNI does not carry IP addresses, so an address is only matched, against the
  // certificate's IP entries. This has to be set before the handshake, which does the
  // verification.
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, host.c_str());
    SSL_set1_host(native, host.c_str());
  }
  auto [hec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
  if (hec) {
    // Asked first because it holds the precise reason, where hec says only that the handshake
    // failed. A timeout before any certificate arrived leaves X509_V_OK and falls through to the
    // texts below.
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) {
      co_return base::Fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
    }
    if (hec == beast::error::timeout) co_return base::Fail("read tcp " + addrs + ": i/o timeout");
    co_return base::Fail("tls: " + errorText(hec));
  }
  co_return co_await upgrade(std::move(ws), hostHeader, target, impl_->options, std::move(addrs));
}

}  // namespace kivo::agent
