#include "corrin/api/http_server.h"

#include <netdb.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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
// Request headers may take up to 1 MiB, as is usual for HTTP servers. Bodies have the limit of
// their route (BodyLimit), checked once the header has been routed.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr std::size_t kWatchChunk = 4096;
// A refused request's body is not read; before closing, the server waits this long for the
// client to take the answer, so that unread bytes do not reset the connection under it.
constexpr std::chrono::milliseconds kLinger{500};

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

// 413 as a plain-text error answer, sent before any of the body is read.
HttpResponse bodyTooLarge() {
  HttpResponse res;
  httpError(res, http::status::payload_too_large, "request body too large");
  return res;
}

// Connections the descriptor limit leaves room for.
std::size_t connectionCap(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > reserve + 16 ? soft - reserve : 16;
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

// Ends the sending side, then gives the client kLinger to read what was sent while whatever it
// still sends is dropped in small reads, none kept: closing with unread bytes would reset the
// connection and could destroy the answer in the client's buffers.
asio::awaitable<void> closeGracefully(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLinger);
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) break;
  }
}

asio::awaitable<void> writeRaw(beast::tcp_stream& stream, std::string text) {
  co_await asio::async_write(stream, asio::buffer(text), kNoThrow);
  co_await closeGracefully(stream);
}

}  // namespace

// An open connection. stream and evicted belong to the connection's executor (a strand, or an
// io_context one thread runs); the list position to the registry's lock.
struct HttpServer::Slot {
  asio::any_io_executor executor;
  std::shared_ptr<std::atomic<int>> load;  // its io_context's count of open connections, if spread
  beast::tcp_stream* stream = nullptr;  // null once the stream is handed to an endpoint
  bool waiting = false;                 // on the registry's list of header waits
  std::list<std::shared_ptr<Slot>>::iterator position;
};

class HttpServer::Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  // A slot for a new connection on executor, waiting for its first header. At the cap, the
  // connection that has waited longest for a header is closed to make room; when none waits,
  // nullptr: the new connection is to be closed.
  std::shared_ptr<Slot> Admit(asio::any_io_executor executor) {
    std::shared_ptr<Slot> victim;
    auto slot = std::make_shared<Slot>();
    slot->executor = executor;
    {
      std::lock_guard lock(mu_);
      if (open_ >= cap_) {
        if (waiting_.empty()) return nullptr;
        victim = waiting_.front();
        unlist(*victim);
      }
      ++open_;
      list(slot);
    }
    if (victim) {
      asio::post(victim->executor, [victim] {
        if (victim->stream == nullptr) return;
        boost::system::error_code ignored;
        victim->stream->socket().close(ignored);
      });
    }
    return slot;
  }
  // The connection waits for a request header again (after an answer).
  void Waiting(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    if (!slot->waiting) list(slot);
  }
  // Its header is complete.
  void Busy(Slot& slot) {
    std::lock_guard lock(mu_);
    if (slot.waiting) unlist(slot);
  }
  void Release(Slot& slot) {
    std::lock_guard lock(mu_);
    if (slot.waiting) unlist(slot);
    --open_;
  }
  std::size_t open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  void list(const std::shared_ptr<Slot>& slot) {
    slot->position = waiting_.insert(waiting_.end(), slot);
    slot->waiting = true;
  }
  void unlist(Slot& slot) {
    waiting_.erase(slot.position);
    slot.waiting = false;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::list<std::shared_ptr<Slot>> waiting_;  // longest waiting first
};

HttpServer::HttpServer(asio::io_context& ioc, RootHandler root)
    : HttpServer(ioc, std::move(root), Options{}) {}

HttpServer::HttpServer(asio::io_context& ioc, RootHandler root, Options options)
    : ioc_(ioc),
      root_(std::move(root)),
      options_(options),
      maxConnections_(options.maxConnections ? options.maxConnections : connectionCap(kDescriptorReserve)),
      connections_(std::make_shared<Connections>(maxConnections_)),
      acceptor_(ioc) {}

HttpServer::~HttpServer() = default;

std::size_t HttpServer::openConnections() const { return connections_->open(); }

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
  spreadLoad_ = std::make_shared<std::vector<std::atomic<int>>>(spread_.size());
}

asio::awaitable<base::Status> HttpServer::Serve() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // One thread runs a spread io_context, so its executor needs no strand; ioc_ may have more.
    asio::any_io_executor ex;
    std::shared_ptr<std::atomic<int>> load;
    if (spread_.empty()) {
      ex = asio::make_strand(ioc_);
    } else {
      const std::size_t n = spread_.size(), start = next_++ % n;
      std::size_t best = start;
      for (std::size_t k = 1; k < n; ++k) {
        std::size_t i = (start + k) % n;
        if ((*spreadLoad_)[i].load(std::memory_order_relaxed) <
            (*spreadLoad_)[best].load(std::memory_order_relaxed)) {
          best = i;
        }
      }
      ex = spread_[best]->get_executor();
      load = std::shared_ptr<std::atomic<int>>(spreadLoad_, &(*spreadLoad_)[best]);
    }
    auto [ec, socket] = co_await acceptor_.async_accept(ex, kNoThrow);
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
    auto slot = connections_->Admit(ex);
    if (slot && load) {
      load->fetch_add(1, std::memory_order_relaxed);
      slot->load = std::move(load);
    }
    if (!slot) {
      // Every connection is past its header: this one is turned away, and accepting goes on.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(ex, serveConnection(beast::tcp_stream(std::move(socket)), std::move(slot)),
                   logEscaped);
  }
}

asio::awaitable<void> HttpServer::serveConnection(beast::tcp_stream stream, std::shared_ptr<Slot> slot) {
  struct Leave {
    std::shared_ptr<Connections> registry;
    Slot& slot;
    ~Leave() {
      if (slot.load) slot.load->fetch_sub(1, std::memory_order_relaxed);
      slot.stream = nullptr;
      registry->Release(slot);
    }
  } leave{connections_, *slot};
  slot->stream = &stream;
  boost::system::error_code ignored;
  std::string remote = endpointText(stream.socket().remote_endpoint(ignored));
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    connections_->Waiting(slot);
    // A kept-alive connection may idle until the next request begins; its header then has the
    // same time as the first one's.
    if (!first && buffer.size() == 0) {
      stream.expires_after(options_.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kWatchChunk), kNoThrow);
      if (ec) co_return;
      buffer.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the route's limit applies once the header is routed
    stream.expires_after(options_.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeRaw(stream, refusal("431 Request Header Fields Too Large"));
      } else if (malformed(ec)) {
        co_await writeRaw(stream, refusal("400 Bad Request"));
      }
      co_return;
    }
    connections_->Busy(*slot);
    stream.expires_never();

    const auto& header = parser.get();
    unsigned version = header.version();
    bool keepAlive = header.keep_alive();
    bool head = header.method() == http::verb::head;
    if (version >= 11 && header.method() != http::verb::connect) {
      auto hosts = header.equal_range(http::field::host);
      auto count = std::distance(hosts.first, hosts.second);
      if (count != 1) {
        co_await writeRaw(stream, refusal(count == 0 ? "400 Bad Request: missing required Host header"
                                                     : "400 Bad Request: too many Host headers"));
        co_return;
      }
    }
    auto parsed = ParseRequest(HttpRequest(header), remote);
    if (!parsed) {
      co_await writeRaw(stream, refusal("400 Bad Request"));
      co_return;
    }
    Request& req = *parsed;

    // The header alone decides: the guard and the route, then whether the body is read at all.
    Dispatch dispatch = HttpResponse{};
    if (!(header.method() == http::verb::options && header.target() == "*")) dispatch = root_(req);
    bool unreadBody = !parser.is_done();
    if (!std::holds_alternative<HttpResponse>(dispatch) && unreadBody) {
      std::uint64_t limit = BodyLimit(req.path);
      auto declared = parser.content_length();
      if (declared && *declared > limit) {
        dispatch = bodyTooLarge();
      } else {
        auto body = co_await readBody(stream, buffer, parser, limit);
        if (body == BodyRead::kTooLarge) {
          dispatch = bodyTooLarge();
        } else if (body == BodyRead::kFailed) {
          co_return;
        } else {
          unreadBody = false;
          req.http.body() = std::move(parser.get().body());
        }
      }
    }

    HttpResponse res;
    bool gone = false;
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
      slot->stream = nullptr;  // the endpoint owns the stream and its time limits now
      co_await endpoint(std::move(req.http), std::move(stream), std::move(buffer));
      co_return;
    }

    // An answer given without reading the body ends the connection: the body's bytes would
    // otherwise be taken for the next request.
    keepAlive = keepAlive && res.keep_alive() && !gone && !unreadBody;
    stream.expires_after(options_.bodyStallTimeout);  // a client that takes no answer is let go
    bool written = co_await writeResponse(stream, res, version, keepAlive, head);
    if (!written) co_return;
    if (unreadBody) {
      co_await closeGracefully(stream);
      co_return;
    }
    if (!keepAlive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<HttpServer::BodyRead> HttpServer::readBody(beast::tcp_stream& stream,
                                                           beast::flat_buffer& buffer,
                                                           http::request_parser<http::string_body>& parser,
                                                           std::uint64_t limit) {
  const auto& header = parser.get();
  if (header.version() >= 11 && beast::iequals(header[http::field::expect], "100-continue")) {
    std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(proceed), kNoThrow);
    if (ec) co_return BodyRead::kFailed;
  }
  parser.body_limit(limit);  // enforces the limit on chunked bodies as they arrive
  // The body has its time by its size: minBodyRate on average from its start (a declared length
  // counts in full), never less than the stall limit, and no single wait longer than that.
  auto start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  auto rate = std::max<std::uint64_t>(options_.minBodyRate, 1);
  while (!parser.is_done()) {
    std::uint64_t expected = received + parser.content_length_remaining().value_or(0);
    auto bySize = std::chrono::milliseconds(expected * 1000 / rate);
    auto deadline = std::min(start + std::max<std::chrono::milliseconds>(options_.bodyStallTimeout, bySize),
                             std::chrono::steady_clock::now() + options_.bodyStallTimeout);
    stream.expires_at(deadline);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
    if (ec == http::error::body_limit) co_return BodyRead::kTooLarge;
    if (ec) {
      // A time-out has closed the socket already (the stream's timer does that).
      if (malformed(ec)) co_await writeRaw(stream, refusal("400 Bad Request"));
      co_return BodyRead::kFailed;
    }
    received += n;
  }
  stream.expires_never();
  co_return BodyRead::kComplete;
}

}  // namespace kivo::api
