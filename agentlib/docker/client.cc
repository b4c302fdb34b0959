/*
 * Speaks the Docker Engine HTTP API over a Unix socket, TCP or TLS, with a new connection for each
 * request. Client::New parses the host, loads the certificates and builds an EngineClient, whose
 * calls first settle the API version, by a ping unless it is already known, and then go through
 * exchange. exchange drives a Connection on the calling thread and returns a Response; for logs
 * the open Connection passes to a LogStreamImpl, which goes on reading the body. The caller's stop
 * token reaches the Connection and closes its socket.
 */
#include "agentlib/docker/client.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"

namespace kivo::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace bj = boost::json;
using error_code = boost::system::error_code;
using UnixSocket = asio::local::stream_protocol::socket;
using TcpSocket = asio::ip::tcp::socket;
using TlsStream = ssl::stream<TcpSocket>;

// The newest API version this client speaks; negotiation only ever lowers it.
constexpr std::string_view kDefaultAPIVersion = "1.51";
// What an engine that sends no Api-Version header speaks.
constexpr std::string_view kUnversionedAPI = "1.24";
// Body bytes read at once: the buffer of each whole-body read and the socket read size of a log
// stream.
constexpr std::size_t kReadChunk = 4096;

// Written as ASCII ranges, so the locale has no say. A byte above 127 matches none of them,
// whether char is signed or not, and gets encoded.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes everything but unreserved characters: a name or id stays one path segment or
// one query value whatever it holds.
std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
    } else {
      // Through unsigned char, because a negative char would give a negative index into kHex.
      // Example: '/' is 0x2F, so its halves 2 and 15 give %2F.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Follows symbolic links and accepts whatever stat finds, a directory included; trouble with the
// contents shows up only when tlsContext loads the file.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Where requests go, parsed from the configured host.
struct Endpoint {
  bool unix = true;
  std::string socketPath;  // unix
  std::string host;        // tcp
  std::string port;
  std::string basePath;  // tcp: a path after the port, put before the version
  std::string hostHeader;
  std::string scheme = "http";
};

base::Result<Endpoint> parseHost(const std::string& host, bool tls) {
  auto bad = [&] { return base::Fail("unable to parse docker host `" + host + "`"); };
  auto sep = host.find("://");
  if (sep == std::string::npos) return bad();
  std::string proto = host.substr(0, sep);
  std::string rest = host.substr(sep + 3);
  Endpoint ep;
  if (proto == "unix") {
    if (rest.empty()) return bad();
    ep.socketPath = rest;
    // A socket path is no host name, yet HTTP/1.1 requires a Host header; this fixed name fills it
    // and also appears in the URLs of error texts.
    ep.hostHeader = "api.moby.localhost";
    return ep;
  }
  if (proto != "tcp") return bad();
  ep.unix = false;
  auto slash = rest.find('/');
  // Without a slash the length is npos, which takes the whole rest.
  std::string hostPort = rest.substr(0, slash);
  if (slash != std::string::npos) {
    ep.basePath = rest.substr(slash);
    while (!ep.basePath.empty() && ep.basePath.back() == '/') ep.basePath.pop_back();
  }
  auto colon = hostPort.rfind(':');
  // In [::1] the last colon is at 2 and the bracket at 4, so the colon belongs to the address and
  // the default port applies. In [::1]:2376 the colon is at 5 and starts the port.
  if (colon != std::string::npos && hostPort.find(']') != std::string::npos &&
      colon < hostPort.find(']')) {
    colon = std::string::npos;  // an IPv6 address without a port
  }
  ep.host = hostPort.substr(0, colon);
  ep.port = colon == std::string::npos ? (tls ? "2376" : "2375") : hostPort.substr(colon + 1);
  // The resolver and the certificate's name check take the bare address; hostHeader below keeps
  // the brackets, as a URL needs them.
  if (ep.host.size() > 1 && ep.host.front() == '[' && ep.host.back() == ']') {
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  }
  if (ep.host.empty() || ep.port.empty()) return bad();
  ep.hostHeader = hostPort;
  if (tls) ep.scheme = "https";
  return ep;
}

// A close before the first byte of an answer reads as EOF, a close after part of it as unexpected
// EOF; other errors keep their own text.
std::string readErrorText(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  return ec.message();
}

// One HTTP exchange on a connection of its own, driven by a private io_context on the calling
// thread. A stop request posts the closing of the socket into that io_context, so the pending
// operation ends at once and the close never races with it.
class Connection {
 public:
  // Keeps its own copy of the endpoint and a share of the TLS context: a log stream may outlive
  // the client that opened it.
  Connection(const Endpoint& ep, std::shared_ptr<ssl::context> tls, std::stop_token stop)
      : ep_(ep), tls_(std::move(tls)), stop_(std::move(stop)) {
    // Just one of the three optionals is filled, and from then on that choice tells withStream and
    // closeSocket which transport is in use.
    if (ep_.unix) {
      unix_.emplace(io_);
    } else if (tls_ != nullptr) {
      tlsStream_.emplace(io_, *tls_);
    } else {
      tcp_.emplace(io_);
    }
    // The parser's default limit on the body size would end a long log stream with an error.
    parser_.body_limit(boost::none);
    // The callback runs on the thread that requests the stop, or inside this constructor if the
    // stop came earlier. With no operation running, the posted close stays queued, and run refuses
    // the next operation by itself.
    onStop_.emplace(stop_, [this] { asio::post(io_, [this] { closeSocket(); }); });
  }
  // The stop callback holds this object's address, so the object must stay where it was built.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Canceled() const { return stop_.stop_requested(); }

  // Empty on success; otherwise the error code of the failed dial.
  error_code Connect() {
    if (Canceled()) return asio::error::operation_aborted;
    if (ep_.unix) {
      return run([&](auto handler) {
        unix_->async_connect(asio::local::stream_protocol::endpoint(ep_.socketPath), handler);
      });
    }
    // TCP goes through resolving, connecting and, for TLS, the handshake, each as a separate run,
    // so a stop between two steps is noticed before the next one starts.
    asio::ip::tcp::resolver resolver(io_);
    asio::ip::tcp::resolver::results_type results;
    error_code ec = run([&](auto handler) {
      resolver.async_resolve(ep_.host, ep_.port,
                             [&results, handler](error_code e, auto r) mutable {
                               // Copied out here because the handler passed in by run takes only
                               // the error code.
                               results = r;
                               handler(e);
                             });
    });
    if (ec) return ec;
    // For TLS it is the plain socket under the TLS stream that gets connected; the handshake then
    // runs over it.
    TcpSocket& socket = tcp_ ? *tcp_ : tlsStream_->next_layer();
    // Tries the resolved addresses in turn until one accepts, so a name with both an IPv6 and an
    // IPv4 address works when only one of them is served.
    ec = run([&](auto handler) {
      asio::async_connect(socket, results, [handler](error_code e, auto) mutable { handler(e); });
    });
    if (ec || !tlsStream_) return ec;
    // The server name travels in the first handshake message, so it has to be set before the
    // handshake starts.
    SSL_set_tlsext_host_name(tlsStream_->native_handle(), ep_.host.c_str());
    return run([&](auto handler) { tlsStream_->async_handshake(ssl::stream_base::client, handler); });
  }

  error_code Write(http::request<http::string_body>& req) {
    return withStream([&](auto& stream) {
      return run([&](auto handler) {
        http::async_write(stream, req, [handler](error_code e, std::size_t) mutable { handler(e); });
      });
    });
  }

  error_code ReadHeader(bool headRequest) {
    // The answer to a HEAD may announce a Content-Length but carries no body; without skip the
    // parser would wait for bytes that never come.
    if (headRequest) parser_.skip(true);
    return withStream([&](auto& stream) {
      return run([&](auto handler) {
        // The read may take in bytes beyond the header. They stay in buffer_, where ReadBody finds
        // them, so both must use the same buffer and parser.
        http::async_read_header(stream, buffer_, parser_,
                                [handler](error_code e, std::size_t) mutable { handler(e); });
      });
    });
  }

  // Meaningful once ReadHeader has succeeded. The reference points into the parser and lives no
  // longer than this connection.
  const http::response<http::buffer_body>& Header() const { return parser_.get(); }

  // A socket read takes what the read buffer has room for, 512 bytes unless reserved: a body read
  // for long (a log stream) reserves room for n bytes per read.
  void ReserveReadBuffer(std::size_t n) { buffer_.reserve(n); }

  // Up to size body bytes; 0 once the body is complete (chunked, sized or ended by the close).
  base::Result<std::size_t> ReadBody(char* buf, std::size_t size, error_code& failure) {
    // A read may consume only framing, such as a chunk's size line, and bring no body bytes.
    // Returning 0 then would look like the end of the body, so the loop goes on until bytes came,
    // the parser is done or the read failed.
    for (;;) {
      if (parser_.is_done()) return 0;
      // The parser writes straight into the caller's memory and moves data and size as it fills
      // it, so both are set again on each pass.
      parser_.get().body().data = buf;
      parser_.get().body().size = size;
      error_code ec = withStream([&](auto& stream) {
        return run([&](auto handler) {
          http::async_read_some(stream, buffer_, parser_,
                                [handler](error_code e, std::size_t) mutable { handler(e); });
        });
      });
      // Only says that the caller's buffer is full; the rest of the body comes with the next call.
      if (ec == http::error::need_buffer) ec = {};
      // size now holds the room left: with 4096 offered and 4000 left, 96 bytes came.
      std::size_t got = size - parser_.get().body().size;
      if (ec) {
        // The raw code goes out as well, so that exchange can word the failure with the method and
        // the URL; a log stream's reader gets just the returned error.
        failure = ec;
        return base::Fail(Canceled() ? ErrCanceled : base::Error(readErrorText(ec)));
      }
      if (got > 0) return got;
    }
  }

 private:
  // The three stream types share no base class, so f is a generic lambda, compiled once for each
  // of them.
  template <class F>
  error_code withStream(F&& f) {
    if (unix_) return f(*unix_);
    if (tlsStream_) return f(*tlsStream_);
    return f(*tcp_);
  }

  // Starts one operation through start(handler) and runs the io_context until it completed.
  template <class Start>
  error_code run(Start&& start) {
    if (Canceled()) return asio::error::operation_aborted;
    // Stands unless the handler runs, so an operation that did not complete cannot pass for a
    // success.
    error_code result = asio::error::operation_aborted;
    // A finished run leaves the io_context stopped; without the restart the next io_.run() would
    // return at once and the operation would not be carried out.
    io_.restart();
    start([&result](error_code ec) { result = ec; });
    // Returns when no work is left, that is, after the handler has run. This is why handlers may
    // refer to result and to the callers' local variables.
    io_.run();
    // Asked again because the stop may have closed the socket during the operation, or arrived
    // just as it succeeded; in both cases the stop wins.
    if (Canceled()) return asio::error::operation_aborted;
    return result;
  }

  // Runs as a handler of io_, and the pending socket operation then completes with an error. For
  // TLS the socket below is closed directly, because a TLS shutdown could itself wait for the
  // peer.
  void closeSocket() {
    error_code ignored;
    if (unix_) unix_->close(ignored);
    if (tcp_) tcp_->close(ignored);
    if (tlsStream_) tlsStream_->next_layer().close(ignored);
  }

  const Endpoint ep_;
  const std::shared_ptr<ssl::context> tls_;
  std::stop_token stop_;
  // Declared before the sockets, so that it is destroyed after them; they refer to it until they
  // are gone.
  asio::io_context io_;
  std::optional<UnixSocket> unix_;
  std::optional<TcpSocket> tcp_;
  std::optional<TlsStream> tlsStream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  // Last member: unregistered first, before the io_context and the sockets go.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// What exchange keeps of an answer, with the requested URL for error texts. When exchange is told
// not to read the body, ContainerLogs fills it in, and only for an error.
struct Response {
  unsigned status = 0;
  std::string contentType;
  std::string apiVersion;  // the Api-Version header; empty when absent
  bool hasAPIVersion = false;
  std::string body;
  std::string url;
};

// Owns the connection whose header ContainerLogs has read and goes on with its body. The stop
// token of that call still governs it, and destroying the stream closes the connection.
class LogStreamImpl : public LogStream {
 public:
  explicit LogStreamImpl(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
    conn_->ReserveReadBuffer(kReadChunk);
  }
  base::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // Not passed on: the returned error already says whether it was a stop or how the connection
    // ended.
    error_code ec;
    return conn_->ReadBody(buf, size, ec);
  }

 private:
  std::unique_ptr<Connection> conn_;
};

// Keeps no connection between calls. Only version_ and negotiated_ change after construction, and
// APIVersion touches them under mu_, so calls from several threads agree on the version.
class EngineClient : public Client {
 public:
  EngineClient(Config config, Endpoint ep, std::shared_ptr<ssl::context> tls)
      : config_(std::move(config)), ep_(std::move(ep)), tls_(std::move(tls)) {
    // A configured version is used as it stands: no ping is sent and the cap at kDefaultAPIVersion
    // does not apply.
    if (!config_.apiVersion.empty()) {
      version_ = config_.apiVersion;
      negotiated_ = true;
    }
  }

  base::Result<std::string> APIVersion(std::stop_token stop) override {
    {
      // Held only for the look-up and not during the ping, so one call with a stalled ping does
      // not block the others.
      std::lock_guard lock(mu_);
      if (negotiated_) return version_;
    }
    // Two first requests at once may both ping; they reach the same answer.
    auto ping = this->ping(stop);
    // A failed ping leaves negotiated_ false, so the next call pings again.
    if (!ping) return base::Fail(ping.error());
    std::string version = ping->hasAPIVersion && !ping->apiVersion.empty()
                              ? ping->apiVersion
                              : std::string(kUnversionedAPI);
    // An engine that offers 1.52 is spoken to as 1.51, and one that offers 1.44 as 1.44.
    if (CompareVersions(version, kDefaultAPIVersion) > 0) version = kDefaultAPIVersion;
    std::lock_guard lock(mu_);
    version_ = version;
    negotiated_ = true;
    return version_;
  }

  base::Status ContainerRemove(std::stop_token stop, const std::string& name,
                               const RemoveOptions& options) override {
    std::string query;
    // Joins the parameters with &: force and removeVolumes together give force=1&v=1. They are
    // fixed texts, so only the name needs escaping.
    auto add = [&](const char* param) { query += (query.empty() ? "" : "&") + std::string(param); };
    if (options.force) add("force=1");
    if (options.removeLinks) add("link=1");
    if (options.removeVolumes) add("v=1");
    auto res = versioned(stop, http::verb::delete_, "/containers/" + escape(name), query, "");
    if (!res) return base::Fail(res.error());
    return {};
  }

  base::Result<CreateResponse> ContainerCreate(std::stop_token stop, const ContainerConfig& config,
                                               const HostConfig& host,
                                               const std::string& name) override {
    // Without a name the parameter is left out and the engine makes one up.
    std::string query = name.empty() ? "" : "name=" + escape(name);
    auto res = versioned(stop, http::verb::post, "/containers/create", query, CreateBody(config, host));
    if (!res) return base::Fail(res.error());
    boost::system::error_code ec;
    bj::value v = bj::parse(res->body, ec);
    if (ec || !v.is_object()) return base::Fail("Error reading JSON: " + ec.message());
    CreateResponse out;
    const auto& obj = v.as_object();
    // Fields are taken only when they have the expected type; an answer without a string Id still
    // succeeds, with an empty id.
    if (auto* id = obj.if_contains("Id"); id && id->is_string()) out.id = std::string(id->as_string());
    if (auto* w = obj.if_contains("Warnings"); w && w->is_array()) {
      for (const auto& item : w->as_array()) {
        if (item.is_string()) out.warnings.emplace_back(item.as_string());
      }
    }
    return out;
  }

  base::Status ContainerStart(std::stop_token stop, const std::string& id) override {
    // The engine answers 304 when the container is already running; versioned fails only from 400
    // up, so that counts as success.
    auto res = versioned(stop, http::verb::post, "/containers/" + escape(id) + "/start", "", "");
    if (!res) return base::Fail(res.error());
    return {};
  }

  base::Result<std::vector<ContainerSummary>> ContainerList(std::stop_token stop,
                                                            const ListOptions& options) override {
    std::string query;
    if (options.all) query = "all=1";
    if (!options.filters.empty()) {
      // The engine takes the filters as one JSON object, from each filter's name to a list of
      // values. The text is escaped as a whole, because quotes and braces cannot stand in a query.
      bj::object filters;
      for (const auto& [name, values] : options.filters) {
        bj::array a;
        for (const auto& v : values) a.emplace_back(v);
        filters[name] = std::move(a);
      }
      query += (query.empty() ? "" : "&") + std::string("filters=") + escape(base::json::Encode(filters));
    }
    auto res = versioned(stop, http::verb::get, "/containers/json", query, "");
    if (!res) return base::Fail(res.error());
    boost::system::error_code ec;
    bj::value v = bj::parse(res->body, ec);
    if (ec || !v.is_array()) return base::Fail("Error reading JSON: " + (ec ? ec.message() : "not a list"));
    std::vector<ContainerSummary> out;
    for (const auto& item : v.as_array()) {
      // Entries that are not objects are skipped, and in the others a missing or mistyped field
      // stays empty, so one odd entry does not fail the whole list.
      if (!item.is_object()) continue;
      const auto& obj = item.as_object();
      ContainerSummary& c = out.emplace_back();
      auto text = [&obj](const char* key) {
        auto* m = obj.if_contains(key);
        return m && m->is_string() ? std::string(m->as_string()) : std::string();
      };
      c.id = text("Id");
      c.state = text("State");
      if (auto* names = obj.if_contains("Names"); names && names->is_array()) {
        // Names are kept as sent, with the slash Docker puts before them.
        for (const auto& n : names->as_array()) {
          if (n.is_string()) c.names.emplace_back(n.as_string());
        }
      }
      if (auto* labels = obj.if_contains("Labels"); labels && labels->is_object()) {
        for (const auto& [key, value] : labels->as_object()) {
          if (value.is_string()) c.labels[std::string(key)] = std::string(value.as_string());
        }
      }
    }
    return out;
  }

  base::Result<std::unique_ptr<LogStream>> ContainerLogs(std::stop_token stop,
                                                         const std::string& name,
                                                         const LogsOptions& options) override {
    // Does not go through versioned, which reads the whole body: with follow set, that would not
    // return while the container keeps running.
    auto version = APIVersion(stop);
    if (!version) return base::Fail(version.error());
    std::string query;
    auto add = [&](std::string param) { query += (query.empty() ? "" : "&") + param; };
    if (options.follow) add("follow=1");
    if (options.stderrStream) add("stderr=1");
    if (options.stdoutStream) add("stdout=1");
    add("tail=");
    if (options.timestamps) add("timestamps=1");
    std::unique_ptr<Connection> conn;
    auto res = exchange(stop, http::verb::get,
                        target(*version, "/containers/" + escape(name) + "/logs", query), "", conn,
                        nullptr, /*readBody=*/false);
    if (!res) return base::Fail(res.error());
    // The status is known before any of the body is read, so a refusal becomes an error here and
    // is not taken for log output.
    if (res->status != 200) {
      // An error answer: its body is small and explains it.
      error_code ec;
      char buf[kReadChunk];
      for (;;) {
        auto got = conn->ReadBody(buf, sizeof buf, ec);
        // A failed read just ends the loop: the answer is an error already, and whatever came of
        // its body still helps to explain it.
        if (!got || *got == 0) break;
        res->body.append(buf, *got);
      }
      return base::Fail(responseError(*res));
    }
    return std::unique_ptr<LogStream>(std::make_unique<LogStreamImpl>(std::move(conn)));
  }

 private:
  // Example: basePath /engine, version 1.51, path /containers/json and query all=1 give
  // /engine/v1.51/containers/json?all=1. Nothing is escaped here, so path and query must come
  // escaped.
  std::string target(const std::string& version, const std::string& path,
                     const std::string& query) const {
    std::string t = ep_.basePath + "/v" + version + path;
    if (!query.empty()) t += "?" + query;
    return t;
  }

  // The way for requests with a short answer: settle the version, send, read the whole body and
  // turn a status from 400 up into an error. The connection is local and closes on return.
  base::Result<Response> versioned(std::stop_token stop, http::verb verb, const std::string& path,
                                   const std::string& query, const std::string& body) {
    auto version = APIVersion(stop);
    if (!version) return base::Fail(version.error());
    std::unique_ptr<Connection> conn;
    auto res = exchange(stop, verb, target(*version, path, query), body, conn, nullptr, true);
    if (!res) return res;
    if (res->status >= 400) return base::Fail(responseError(*res));
    return res;
  }

  base::Result<Response> ping(std::stop_token stop) {
    std::unique_ptr<Connection> conn;
    bool connected = false;
    auto head = exchange(stop, http::verb::head, ep_.basePath + "/_ping", "", conn, &connected, true);
    // A 500 settles the ping as well: checked turns it into an error, and as a HEAD answer has no
    // body, responseError uses its text for an empty one.
    if (head && (head->status == 200 || head->status == 500)) return checked(std::move(*head));
    // Asking again would not help after a failed dial or a stop. A connection that broke after the
    // dial does get a second try, with GET.
    if (!head && (!connected || head.error().Is(ErrCanceled))) return head;
    // The engine answered but not as a ping should: ask again the long way.
    conn.reset();
    auto get = exchange(stop, http::verb::get, ep_.basePath + "/_ping", "", conn, nullptr, true);
    if (!get) return get;
    return checked(std::move(*get));
  }

  base::Result<Response> checked(Response res) {
    if (res.status >= 400) return base::Fail(responseError(res));
    return res;
  }

  // The engine's refusal in the common client's words.
  base::Error responseError(const Response& res) const {
    // The text comes from one of three places: the status and URL when the body is empty, the
    // message field of a JSON body, or else the body itself.
    std::string_view body = base::TrimSpace(res.body);
    if (body.empty()) {
      return base::Error(base::Cat("request returned ", res.status, " ",
                                   std::string(http::obsolete_reason(static_cast<http::status>(res.status))),
                                   " for API route and version ", res.url,
                                   ", check if the server supports the requested API version"));
    }
    std::string message;
    if (res.contentType == "application/json") {
      boost::system::error_code ec;
      bj::value v = bj::parse(res.body, ec);
      if (ec) return base::Error("Error reading JSON: " + ec.message());
      if (v.is_object()) {
        if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
          message = std::string(base::TrimSpace(std::string_view(m->as_string())));
        }
      }
      // Reached for JSON such as {} or a blank message. A 409 then gives "API returned a 409
      // (Conflict) but provided no error-message".
      if (message.empty()) {
        message = base::Cat("API returned a ", res.status, " (",
                            std::string(http::obsolete_reason(static_cast<http::status>(res.status))),
                            ") but provided no error-message");
      }
    } else {
      message = std::string(body);
    }
    base::Error err("Error response from daemon: " + message);
    // The text stays the same; the cause lets RemoveContainersWithLabel recognize a container that
    // is already gone.
    if (res.status == 404) return base::Error::WithCause(err.message(), ErrNotFound);
    return err;
  }

  base::Error connectError(const error_code& ec) const {
    if (ec == asio::error::access_denied) {
      return base::Error("permission denied while trying to connect to the Docker daemon socket at " +
                         config_.host + ": dial unix " + ep_.socketPath + ": connect: permission denied");
    }
    // These codes mean that nobody answers at the address. A missing socket file gives
    // no_such_file_or_directory, and a socket file without a listener gives connection_refused.
    if (ec == asio::error::connection_refused || ec == asio::error::not_found ||
        ec == boost::system::errc::no_such_file_or_directory || ec == asio::error::timed_out ||
        ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
      return base::Error("Cannot connect to the Docker daemon at " + config_.host +
                         ". Is the docker daemon running?");
    }
    return base::Error("error during connect: " + ec.message());
  }

  // Sends one request on a new connection and reads the answer's header (and, when readBody, the
  // whole body). conn keeps the connection for a caller that reads the body itself.
  base::Result<Response> exchange(std::stop_token stop, http::verb verb, const std::string& target,
                                  const std::string& body, std::unique_ptr<Connection>& conn,
                                  bool* connected, bool readBody) {
    if (stop.stop_requested()) return base::Fail(ErrCanceled);
    conn = std::make_unique<Connection>(ep_, tls_, stop);
    Response res;
    res.url = ep_.scheme + "://" + ep_.hostHeader + target;
    std::string method(http::to_string(verb));
    auto during = [&](const error_code& ec) -> base::Error {
      // A stop closes the socket, which looks like a broken connection, so the token is asked
      // before the code is put into words.
      if (conn->Canceled()) return ErrCanceled;
      return base::Error("error during connect: " + method + " " + base::Quote(res.url) + ": " +
                         readErrorText(ec));
    };
    if (auto ec = conn->Connect()) {
      if (conn->Canceled()) return base::Fail(ErrCanceled);
      return base::Fail(connectError(ec));
    }
    // Set once the whole dial is done, the TLS handshake included; ping uses it to tell a failed
    // dial from a failed exchange.
    if (connected != nullptr) *connected = true;
    // 11 is how Beast writes HTTP/1.1.
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, ep_.hostHeader);
    req.set(http::field::user_agent, "kivo-agent");
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    // Derives Content-Length from the body, so it has to follow the assignment above. A POST
    // without a body, such as the start, gets Content-Length: 0.
    req.prepare_payload();
    if (auto ec = conn->Write(req)) return base::Fail(during(ec));
    if (auto ec = conn->ReadHeader(verb == http::verb::head)) return base::Fail(during(ec));
    const auto& header = conn->Header();
    res.status = header.result_int();
    res.contentType = std::string(header[http::field::content_type]);
    // find tells an absent header from an empty one, which operator[] does not; names match
    // whatever their case.
    if (auto it = header.find("Api-Version"); it != header.end()) {
      res.hasAPIVersion = true;
      res.apiVersion = std::string(it->value());
    }
    if (readBody) {
      char buf[kReadChunk];
      error_code ec;
      for (;;) {
        // For a HEAD answer the parser is done after the header, so the first call returns 0 and
        // the body stays empty.
        auto got = conn->ReadBody(buf, sizeof buf, ec);
        // A body cut short fails the exchange although the status has arrived, so callers do not
        // get to parse half an answer.
        if (!got) return base::Fail(during(ec));
        if (*got == 0) break;
        res.body.append(buf, *got);
      }
    }
    return res;
  }

  const Config config_;
  const Endpoint ep_;
  const std::shared_ptr<ssl::context> tls_;
  std::mutex mu_;  // guards version_ and negotiated_
  std::string version_;
  bool negotiated_ = false;
};

base::Result<std::unique_ptr<ssl::context>> tlsContext(const Config& config, const std::string& host) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  std::string ca = config.certPath + "/ca.pem";
  std::string cert = config.certPath + "/cert.pem";
  std::string key = config.certPath + "/key.pem";
  // Looked for first, so that a missing file is reported by its path as missing and not in the TLS
  // library's words.
  if (!fileExists(ca)) {
    return base::Fail("could not read CA certificate " + base::Quote(ca) + ": " +
                      base::PathError("open", ca, ENOENT).message());
  }
  if (ctx->load_verify_file(ca, ec); ec) {
    return base::Fail("could not read CA certificate " + base::Quote(ca) + ": " + ec.message());
  }
  auto pairError = [&](const std::string& why) {
    return base::Fail("could not load X509 key pair (cert: " + base::Quote(cert) +
                      ", key: " + base::Quote(key) + "): " + why);
  };
  for (const auto& f : {cert, key}) {
    if (!fileExists(f)) return pairError(base::PathError("open", f, ENOENT).message());
  }
  // The certificate goes before the key: OpenSSL checks a key against the certificate already
  // loaded, so a pair that does not match fails here and not in a later handshake.
  if (ctx->use_certificate_chain_file(cert, ec); ec) return pairError(ec.message());
  if (ctx->use_private_key_file(key, ssl::context::pem, ec); ec) return pairError(ec.message());
  // With tlsVerify set, the handshake fails unless the engine's certificate leads back to ca.pem
  // and is issued for host.
  if (config.tlsVerify) {
    ctx->set_verify_mode(ssl::verify_peer);
    ctx->set_verify_callback(ssl::host_name_verification(host));
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

}  // namespace

// Returns -1, 0 or 1, comparing part by part as numbers, with missing parts as 0. So 1.9 is below
// 1.51, because 9 < 51, though as text it would come after; 1.51 equals 1.51.0.
int CompareVersions(std::string_view a, std::string_view b) {
  auto as = base::Split(a, '.');
  auto bs = base::Split(b, '.');
  for (std::size_t i = 0; i < std::max(as.size(), bs.size()); ++i) {
    int x = i < as.size() ? std::atoi(as[i].c_str()) : 0;
    int y = i < bs.size() ? std::atoi(bs[i].c_str()) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Config ConfigFromEnv() {
  Config c;
  c.host = base::envOr("DOCKER_HOST", "unix:///var/run/docker.sock");
  // A non-empty path is what makes Client::New use TLS; tlsVerify alone does not.
  c.certPath = base::envOr("DOCKER_CERT_PATH", "");
  // Any non-empty value counts as yes, 0 included.
  c.tlsVerify = !base::envOr("DOCKER_TLS_VERIFY", "").empty();
  c.apiVersion = base::envOr("DOCKER_API_VERSION", "");
  // target puts its own v before the version, so v1.43 is stored as 1.43; otherwise the path would
  // start with /vv1.43.
  if (!c.apiVersion.empty() && c.apiVersion[0] == 'v') c.apiVersion.erase(0, 1);
  return c;
}

// Gives the form the API uses for its port keys, such as 8080/tcp.
std::string Port::String() const { return base::Cat(number, "/", proto); }

// Takes 8080, which means 8080/tcp, and 8080/udp. The protocol must be lower-case letters, so
// 8080/, 80/TCP and 80/tcp/x give nullopt.
std::optional<Port> Port::Parse(std::string_view text) {
  auto slash = text.find('/');
  std::string_view num = text.substr(0, slash);
  std::string_view proto = slash == std::string_view::npos ? "tcp" : text.substr(slash + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // from_chars stops at the first character that does not fit, so 80x would pass as 80 unless end
  // is compared with the end of num. 0 and 65535 are accepted, 65536 is not.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n < 0 || n > 65535) {
    return std::nullopt;
  }
  if (proto.empty()) return std::nullopt;
  for (char c : proto) {
    if (!(c >= 'a' && c <= 'z')) return std::nullopt;
  }
  return Port{n, std::string(proto)};
}

// Empty fields are left out, not sent as empty values, so the image's own command and working
// directory apply. HostConfig is sent even when nothing in it is set.
std::string CreateBody(const ContainerConfig& config, const HostConfig& host) {
  bj::object body;
  if (!config.image.empty()) body["Image"] = config.image;
  auto list = [](const std::vector<std::string>& items) {
    bj::array a;
    for (const auto& i : items) a.emplace_back(i);
    return a;
  };
  if (!config.cmd.empty()) body["Cmd"] = list(config.cmd);
  if (!config.env.empty()) body["Env"] = list(config.env);
  if (!config.workingDir.empty()) body["WorkingDir"] = config.workingDir;
  if (!config.exposedPorts.empty()) {
    bj::object ports;
    // The API writes this set as an object with empty values: {"8080/tcp":{}}.
    for (const auto& p : config.exposedPorts) ports[p.String()] = bj::object();
    body["ExposedPorts"] = std::move(ports);
  }
  if (!config.labels.empty()) body["Labels"] = base::json::FromMap(config.labels);
  bj::object hc;
  if (!host.binds.empty()) hc["Binds"] = list(host.binds);
  if (!host.restartPolicy.empty()) {
    hc["RestartPolicy"] = bj::object{{"Name", host.restartPolicy}, {"MaximumRetryCount", 0}};
  }
  if (!host.portBindings.empty()) {
    bj::object bindings;
    // In this loop list is the port's bindings and hides the lambda of that name. One container
    // port may have several host addresses and ports.
    for (const auto& [port, list] : host.portBindings) {
      bj::array a;
      for (const auto& b : list) a.emplace_back(bj::object{{"HostIp", b.hostIp}, {"HostPort", b.hostPort}});
      bindings[port.String()] = std::move(a);
    }
    hc["PortBindings"] = std::move(bindings);
  }
  if (host.autoRemove) hc["AutoRemove"] = true;
  if (!host.tmpfs.empty()) hc["Tmpfs"] = base::json::FromMap(host.tmpfs);
  body["HostConfig"] = std::move(hc);
  return base::json::Encode(body);
}

base::Result<std::size_t> RemoveContainersWithLabel(Client& client, std::stop_token stop,
                                                    const std::string& label) {
  // Asks for all containers, because the engine otherwise lists only running ones and would leave
  // out one that was created but did not start.
  auto found = client.ContainerList(stop, ListOptions{true, {{"label", {label}}}});
  if (!found) return base::Fail(base::Error::Wrap("container list", found.error()));
  std::size_t removed = 0;
  for (const auto& c : *found) {
    auto status = client.ContainerRemove(stop, c.id, RemoveOptions{.force = true});
    // A container that vanished between the list and this call is what was wanted, so it is no
    // failure and is counted below like the others.
    if (!status && !status.error().Is(ErrNotFound)) {
      // The first real failure ends the loop. Containers removed so far stay removed, and a
      // repeated call lists afresh and finds the rest.
      return base::Fail(base::Error::Wrap("container remove", status.error()));
    }
    ++removed;
  }
  return removed;
}

// Opens no connection, so an engine that is down shows up only at the first call; a malformed host
// or unusable certificates fail here.
base::Result<std::shared_ptr<Client>> Client::New(Config config) {
  bool tls = !config.certPath.empty();
  auto ep = parseHost(config.host, tls);
  if (!ep) return base::Fail(ep.error());
  std::shared_ptr<ssl::context> ctx;
  if (tls) {
    if (ep->unix) return base::Fail("unable to use TLS with docker host " + base::Quote(config.host));
    // Needs the parsed host, without port and brackets, for the check of the certificate's name.
    auto made = tlsContext(config, ep->host);
    if (!made) return base::Fail(made.error());
    ctx = std::move(*made);
  }
  return std::shared_ptr<Client>(std::make_shared<EngineClient>(std::move(config), std::move(*ep),
                                                                std::move(ctx)));
}

}  // namespace kivo::docker
