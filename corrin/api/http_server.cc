#include "corrin/api/http_server.h"

#include <netdb.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/logger.h"
#include "base/strings.h"

namespace kivo::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Request headers may take up to 1 MiB, as is usual for HTTP servers; bodies are read whole
// before a handler runs, so they get a bound too.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr std::size_t kWatchChunk = 4096;

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

// "127.0.0.1:80", "[::1]:80"; IPv4 peers of a dual-stack listener are shown as IPv4.
std::string endpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return base::Cat("[", address.to_string(), "]:", ep.port());
  return base::Cat(address.to_string(), ":", ep.port());
}

// The Date header: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The raw answer to a request that could not be read; the connection closes after it.
std::string refusal(std::string_view status) {
  return base::Cat("HTTP/1.1 ", status,
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n", status);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return base::Cat(d.count() / 1000, "s");
  return base::Cat(d.count(), "ms");
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR: case EMFILE: case ENFILE: case ECONNRESET: case ECONNABORTED: case EAGAIN:
    case ETIMEDOUT: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A request the parser refused, as opposed to a connection that ended or broke.
bool malformed(const boost::system::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

void logEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    base::Log(base::Cat("http: connection ended by exception: ", ex.what()));
  } catch (...) {
    base::Log("http: connection ended by exception");
  }
}

// What splitting "host:port" gives, in the platform's words on failure.
struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> splitHostPort(const std::string& addr) {
  auto fail = [&](std::string_view why) { return base::Fail(base::Cat("address ", addr, ": ", why)); };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  std::size_t j = 0, k = 0;  // where stray brackets are looked for
  if (addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  return HostPort{host, addr.substr(colon + 1)};
}

base::Result<std::uint16_t> resolvePort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && ptr == port.data() + port.size()) {
    if (value > 65535) return base::Fail(base::Cat("address ", port, ": invalid port"));
    return static_cast<std::uint16_t>(value);
  }
  if (ec == std::errc::result_out_of_range) return base::Fail(base::Cat("address ", port, ": invalid port"));
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return base::Fail(base::Cat("lookup tcp/", port, ": unknown port"));
}

// The address to bind: an IP literal as written, a name resolved (IPv4 preferred), an empty
// host the unspecified address (IPv6, dual-stack, when the system has it).
base::Result<asio::ip::address> resolveHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v6::any());
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return base::Fail(base::Cat("lookup ", host, ": ", why));
  }
  std::optional<asio::ip::address> v4, any;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      v4 = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6 && !any) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      any = asio::ip::address_v6(bytes);
    }
  }
  ::freeaddrinfo(list);
  if (v4) return *v4;
  if (any) return *any;
  return base::Fail(base::Cat("lookup ", host, ": no such host"));
}

// Runs the handler and then stops the peer watch, which shares the connection's strand.
asio::awaitable<void> runHandler(const Handler& handler, const Request& req,
                                 std::shared_ptr<base::Context> ctx, HttpResponse& res,
                                 beast::tcp_stream& stream, bool& done, bool& failed) {
  try {
    co_await handler(req, std::move(ctx), res);
  } catch (const std::exception& e) {
    base::Log(base::Cat("http: panic serving ", req.remote, ": ", e.what()));
    failed = true;
  } catch (...) {
    base::Log(base::Cat("http: panic serving ", req.remote));
    failed = true;
  }
  done = true;
  boost::system::error_code ignored;
  stream.socket().cancel(ignored);
}

// Waits for the client while a handler runs: bytes are kept in buffer for the next request, an
// end of stream or a network error cancels ctx.
asio::awaitable<void> watchPeer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                base::Context& ctx, const bool& done, bool& gone) {
  if (done) co_return;
  auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(kWatchChunk), kNoThrow);
  if (!ec) {
    buffer.commit(n);
    co_return;
  }
  if (ec == asio::error::operation_aborted) co_return;
  gone = true;
  ctx.Cancel();
}

// Sends res for a request of the given version; a HEAD request gets the header only. Returns
// whether the write went through.
asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, HttpResponse& res, unsigned version,
                                    bool keepAlive, bool head) {
  res.version(version);
  res.keep_alive(keepAlive);
  res.set(http::field::date, httpDate());
  if (head) {
    if (!res.body().empty() && !res.has_content_length()) res.content_length(res.body().size());
    http::response_serializer<http::string_body> serializer(res);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kNoThrow);
    co_return !ec;
  }
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kNoThrow);
  co_return !ec;
}

asio::awaitable<void> writeRaw(beast::tcp_stream& stream, std::string text) {
  co_await asio::async_write(stream, asio::buffer(text), kNoThrow);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

HttpServer::HttpServer(asio::io_context& ioc, RootHandler root)
    : ioc_(ioc), root_(std::move(root)), acceptor_(ioc) {}

base::Status HttpServer::Listen(const std::string& addr) {
  auto hostPort = splitHostPort(addr);
  if (!hostPort) return base::Fail("listen tcp: " + hostPort.error().message());
  auto port = resolvePort(hostPort->port);
  if (!port) return base::Fail("listen tcp: " + port.error().message());
  auto address = resolveHost(hostPort->host);
  if (!address) return base::Fail("listen tcp: " + address.error().message());
  bool anyHost = hostPort->host.empty();
  tcp::endpoint endpoint(*address, *port);
  std::string shown = anyHost ? base::Cat(":", *port) : endpointText(endpoint);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return base::Fail(base::Cat("listen tcp ", shown, ": ", op, ": ", errorText(ec)));
  };
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && anyHost && ec == asio::error::address_family_not_supported) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), *port);
    ec.clear();
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (endpoint.protocol() == tcp::v6() && anyHost) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

std::uint16_t HttpServer::Port() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::SpreadConnections(std::vector<asio::io_context*> contexts) {
  spread_ = std::move(contexts);
}

asio::awaitable<base::Status> HttpServer::Serve() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    asio::io_context& ioc = spread_.empty() ? ioc_ : *spread_[next_++ % spread_.size()];
    asio::any_io_executor strand = asio::make_strand(ioc);
    auto [ec, socket] = co_await acceptor_.async_accept(strand, kNoThrow);
    if (ec) {
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        base::Log(base::Cat("http: Accept error: accept tcp: accept4: ", errorText(ec), "; retrying in ",
                            durationText(backoff)));
        asio::steady_timer timer(ioc_, backoff);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      boost::system::error_code ignored;
      auto local = acceptor_.local_endpoint(ignored);
      co_return base::Fail(base::Cat("accept tcp ", endpointText(local), ": accept4: ", errorText(ec)));
    }
    backoff = std::chrono::milliseconds(0);
    asio::co_spawn(strand, serveConnection(beast::tcp_stream(std::move(socket))), logEscaped);
  }
}

asio::awaitable<void> HttpServer::serveConnection(beast::tcp_stream stream) {
  boost::system::error_code ignored;
  std::string remote = endpointText(stream.socket().remote_endpoint(ignored));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    if (!ec && !parser.is_done()) {
      const auto& header = parser.get();
      if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
        std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(proceed), kNoThrow);
      }
      if (!ec) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kNoThrow);
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeRaw(stream, refusal("431 Request Header Fields Too Large"));
      } else if (ec == http::error::body_limit) {
        co_await writeRaw(stream, refusal("413 Request Entity Too Large"));
      } else if (malformed(ec)) {
        co_await writeRaw(stream, refusal("400 Bad Request"));
      }
      co_return;
    }

    HttpRequest message = parser.release();
    unsigned version = message.version();
    bool keepAlive = message.keep_alive();
    bool head = message.method() == http::verb::head;
    if (version >= 11 && message.method() != http::verb::connect) {
      auto hosts = message.equal_range(http::field::host);
      auto count = std::distance(hosts.first, hosts.second);
      if (count != 1) {
        co_await writeRaw(stream, refusal(count == 0 ? "400 Bad Request: missing required Host header"
                                                     : "400 Bad Request: too many Host headers"));
        co_return;
      }
    }
    auto parsed = ParseRequest(std::move(message), remote);
    if (!parsed) {
      co_await writeRaw(stream, refusal("400 Bad Request"));
      co_return;
    }
    Request& req = *parsed;

    HttpResponse res;
    bool gone = false;
    if (req.http.method() == http::verb::options && req.http.target() == "*") {
      // The server-wide OPTIONS request: no route is asked.
    } else {
      Dispatch dispatch = root_(req);
      if (auto* answer = std::get_if<HttpResponse>(&dispatch)) {
        res = std::move(*answer);
      } else if (auto* handler = std::get_if<const Handler*>(&dispatch)) {
        auto ctx = base::Context::WithCancel(nullptr);
        bool done = false, failed = false;
        co_await (runHandler(**handler, req, ctx, res, stream, done, failed) &&
                  watchPeer(stream, buffer, *ctx, done, gone));
        ctx->Cancel();
        if (failed) co_return;
      } else {
        const StreamHandler& endpoint = *std::get<const StreamHandler*>(dispatch);
        co_await endpoint(std::move(req.http), std::move(stream), std::move(buffer));
        co_return;
      }
    }

    keepAlive = keepAlive && res.keep_alive() && !gone;
    bool written = co_await writeResponse(stream, res, version, keepAlive, head);
    if (!written || !keepAlive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace kivo::api
