/*
 * Plays a Docker engine on a Unix socket, so that client code can be tested over real HTTP against
 * containers that exist only in memory. One thread runs the io context: an accept loop starts a
 * coroutine per connection, which reads a request, lets handle() change the state and choose an
 * outcome, then writes a plain answer, a log stream or an injected fault. Test threads reach the
 * same state through the public methods. Both sides take Impl::mu for it, and new log output
 * crosses to open streams through each Follower's queue and a posted wake-up.
 */
#include "agentlib/testing/fake_engine.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "agentlib/docker/client.h"
#include "base/json.h"
#include "base/strings.h"

namespace kivo::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using Socket = asio::local::stream_protocol::socket;
// Makes awaited operations return their error as the first element of a tuple instead of throwing,
// which is why the coroutines below test ec after each await.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr const char* kServer = "Docker/28.5.2 (linux)";
constexpr const char* kMinimumAPI = "1.24";

// The generator is shared by all engines in the process, each with its own thread, so it has its
// own mutex; Impl::mu would protect it within one engine only.
std::string randomHex(std::size_t digits) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string out;
  while (out.size() < digits) out += "0123456789abcdef"[rng() % 16];
  return out;
}

// Turns "a%2Fb+c" into "a/b c". A percent sign with fewer than two characters after it is copied
// as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "all=1&x" gives all the value "1" and x an empty one. When a key is repeated, the last value
// wins.
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  for (const auto& part : base::Split(query, '&')) {
    auto eq = part.find('=');
    // Without an equals sign eq is npos, and substr(0, npos) takes the whole part as the key.
    out[percentDecode(part.substr(0, eq))] =
        eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
  }
  return out;
}

// Only the exact texts "1" and "true" count; a missing key is false.
bool truthy(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  return it != q.end() && (it->second == "1" || it->second == "true");
}

// Accepts one optional leading slash, then at least two characters of which the first must be a
// letter or digit: "/web-1" passes, "a" and ".web" do not.
bool validName(std::string_view name) {
  if (!name.empty() && name[0] == '/') name.remove_prefix(1);
  if (name.size() < 2) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Output as appended, shared by the container's log and every follower's queue, never copied.
using Piece = std::shared_ptr<const std::string>;

// One open log stream: output waiting to be written and whether the stream is over.
struct Follower {
  explicit Follower(asio::io_context& io) : wake(io) {}
  std::deque<Piece> pending;  // guarded by Impl::mu
  bool ended = false;               // guarded by Impl::mu
  asio::steady_timer wake;          // touched on the I/O thread only
};

// What the engine keeps for one container. The log stays for the container's whole life, through
// exits and restarts, so a later reader gets it from the start; followers holds only the streams
// that still wait for more output.
struct ContainerState {
  FakeContainer info;
  std::vector<Piece> log;
  bool exited = false;
  std::vector<std::shared_ptr<Follower>> followers;
};

using Fault = FakeEngine::Fault;

// An error status with its message, or, when fault is set, a fault of the connection.
struct Failure {
  int status = 500;
  std::string message;
  std::optional<Fault> fault;
  // How many more requests this applies to: each hit lowers a positive count, zero means used up,
  // and a negative count never runs out.
  int times = 1;
};

// What handling a request produced: a plain answer, or a log stream to follow, and how the
// connection is to misbehave, if at all.
struct Outcome {
  http::response<http::string_body> response;
  std::shared_ptr<Follower> follower;
  std::string contentType;
  std::optional<Fault> fault;
};

// The bytes of a plain answer up to half its body (half its header when it has no body).
std::string halfAnswer(const http::response<http::string_body>& response) {
  std::ostringstream out;
  out << response;
  std::string bytes = out.str();
  auto headerEnd = bytes.find("\r\n\r\n");
  headerEnd = headerEnd == std::string::npos ? bytes.size() : headerEnd + 4;
  // With a 100-byte header and a 10-byte body this keeps 105 bytes; with no body it keeps 50. The
  // header still states the full Content-Length, so the client can tell that bytes are missing.
  bytes.resize(headerEnd == bytes.size() ? headerEnd / 2 : headerEnd + (bytes.size() - headerEnd) / 2);
  return bytes;
}

}  // namespace

// Methods that touch the guarded state, such as find, deliver, list and create, expect the caller
// to hold mu and must not lock it again, since it is not recursive. The coroutines lock it for
// short blocks only and never across an await, which would block the test threads and could block
// the I/O thread itself.
struct FakeEngine::Impl {
  // Declared first and therefore destroyed last, after the acceptor that refers to it.
  asio::io_context io;
  std::string socketPath;
  asio::local::stream_protocol::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;  // guards everything below and each Follower's pending/ended
  std::string apiVersion = "1.51";
  std::set<std::string> images = {"php:8.3-apache", "alpine:3.20"};
  std::map<std::string, Failure> failures;
  std::vector<EngineRequest> requests;
  std::map<std::string, ContainerState> containers;  // by name
  std::size_t writeSplit = 0;
  int openStreams = 0;
  int stalled = 0;

  // Looks for an exact name first, then for an ID that starts with the key, so a name wins over an
  // ID prefix. Prefixes shorter than four characters match nothing, and if several IDs match, the
  // first container in name order is returned. The pointer is good only while mu is held, because
  // a removal frees the state.
  ContainerState* find(const std::string& nameOrId) {
    std::string key = !nameOrId.empty() && nameOrId[0] == '/' ? nameOrId.substr(1) : nameOrId;
    if (auto it = containers.find(key); it != containers.end()) return &it->second;
    for (auto& [name, c] : containers) {
      if (key.size() >= 4 && c.info.id.starts_with(key)) return &c;
    }
    return nullptr;
  }

  // Hands data to every follower of c and wakes them on the I/O thread.
  void deliver(ContainerState& c, const Piece& data, bool end) {
    for (auto& f : c.followers) {
      // A null piece means there is no new output, only an end to announce.
      if (data != nullptr) f->pending.push_back(data);
      if (end) f->ended = true;
      // Timers are not safe to share between threads, and callers may be test threads, so the
      // cancel is posted. The handler holds its own reference, which keeps the Follower alive
      // after the list is cleared.
      asio::post(io, [f] { f->wake.cancel(); });
    }
    // An ended stream gets nothing more: if the container starts again, its new output reaches
    // only streams opened later.
    if (end) c.followers.clear();
  }

  void setHeaders(http::response<http::string_body>& res) const {
    res.set("Api-Version", apiVersion);
    res.set("Docker-Experimental", "false");
    res.set("Ostype", "linux");
    res.set(http::field::server, kServer);
  }

  http::response<http::string_body> answer(unsigned status, std::string body, unsigned version,
                                           std::string contentType = "application/json") const {
    http::response<http::string_body> res(static_cast<http::status>(status), version);
    setHeaders(res);
    // An empty body gets no content type, so an answer such as 204 goes out without one.
    if (!body.empty()) res.set(http::field::content_type, contentType);
    res.body() = std::move(body);
    return res;
  }

  http::response<http::string_body> error(unsigned status, const std::string& message,
                                          unsigned version) const {
    return answer(status, base::json::Encode(bj::object{{"message", message}}) + "\n", version);
  }

  // Records the request, names its operation and carries it out, all under one lock, so a test
  // thread sees a request's effects completely or not at all. The order of the checks matters:
  // version first, then injected failures, then the operation itself.
  Outcome handle(const http::request<http::string_body>& req) {
    std::lock_guard lock(mu);
    std::string target(req.target());
    auto q = target.find('?');
    EngineRequest rec;
    rec.method = std::string(req.method_string());
    rec.path = target.substr(0, q);
    rec.query = q == std::string::npos ? "" : target.substr(q + 1);
    rec.body = req.body();
    std::string path = rec.path;
    // Splits off a version prefix: "/v1.43/containers/json" gives version "1.43" and path
    // "/containers/json". If the part after the v is not made of digits and dots, the path is left
    // whole.
    if (path.size() > 2 && path[0] == '/' && path[1] == 'v') {
      auto slash = path.find('/', 1);
      std::string version = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      if (!version.empty() && version.find_first_not_of("0123456789.") == std::string::npos) {
        rec.apiVersion = version;
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
    }
    auto parts = base::Split(path, '/');  // "", "containers", name, action
    std::string method = rec.method;
    if (path == "/_ping" && (method == "GET" || method == "HEAD")) {
      rec.op = "ping";
    } else if (parts.size() == 3 && parts[1] == "containers" && parts[2] == "create" && method == "POST") {
      rec.op = "create";
    } else if (parts.size() == 3 && parts[1] == "containers" && method == "DELETE") {
      rec.op = "remove";
    } else if (parts.size() == 4 && parts[1] == "containers" && parts[3] == "start" && method == "POST") {
      rec.op = "start";
    } else if (parts.size() == 4 && parts[1] == "containers" && parts[3] == "logs" && method == "GET") {
      rec.op = "logs";
    } else if (parts.size() == 4 && parts[1] == "containers" && parts[3] == "json" && method == "GET") {
      rec.op = "inspect";
    } else if (parts.size() == 3 && parts[1] == "containers" && parts[2] == "json" && method == "GET") {
      rec.op = "list";
    } else {
      rec.op = "other";
    }
    // Recorded before any check, so requests that are refused or made to fail are listed as well.
    requests.push_back(rec);
    unsigned v = req.version();
    Outcome out;

    if (!rec.apiVersion.empty()) {
      // The version check comes before the failure lookup, so a request refused here does not use
      // up an injected failure.
      if (docker::CompareVersions(rec.apiVersion, apiVersion) > 0) {
        out.response = error(400, "client version " + rec.apiVersion +
                                      " is too new. Maximum supported API version is " + apiVersion, v);
        return out;
      }
      if (docker::CompareVersions(rec.apiVersion, kMinimumAPI) < 0) {
        out.response = error(400, "client version " + rec.apiVersion +
                                      " is too old. Minimum supported API version is " + kMinimumAPI +
                                      ", please upgrade your client to a newer version", v);
        return out;
      }
    }
    if (auto it = failures.find(rec.op); it != failures.end() && it->second.times != 0) {
      if (it->second.times > 0) --it->second.times;
      if (!it->second.fault) {
        out.response = error(static_cast<unsigned>(it->second.status), it->second.message, v);
        return out;
      }
      out.fault = it->second.fault;
      // These two faults leave before the operation runs, so the state stays unchanged. Other
      // faults go on: a create whose answer is cut short has still made its container.
      if (*out.fault == Fault::kReset || *out.fault == Fault::kStall) return out;
    }
    auto query = parseQuery(rec.query);
    std::string subject = parts.size() > 2 ? percentDecode(parts[2]) : "";

    if (rec.op == "ping") {
      out.response = answer(200, method == "GET" ? "OK" : "", v, "text/plain; charset=utf-8");
      out.response.set("Builder-Version", "2");
      out.response.set("Swarm", "inactive");
      out.response.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
      out.response.set(http::field::pragma, "no-cache");
      // answer() sets no content type for the empty body of a HEAD request, so it is added here.
      if (method == "HEAD") out.response.set(http::field::content_type, "text/plain; charset=utf-8");
      return out;
    }
    if (rec.op == "create") {
      Outcome made = create(rec, query, v);
      // create() builds a fresh Outcome, so the fault chosen above has to be carried over.
      made.fault = out.fault;
      return made;
    }
    if (rec.op == "other") {
      out.response = error(404, "page not found", v);
      return out;
    }
    if (rec.op == "list") {
      out.response = list(query, v);
      return out;
    }
    // From here on the operations act on an existing container, so an unknown name or ID gets the
    // same 404 for all of them.
    ContainerState* c = find(subject);
    if (c == nullptr) {
      out.response = error(404, "No such container: " + subject, v);
      return out;
    }
    if (rec.op == "remove") {
      if (c->info.running && !truthy(query, "force")) {
        out.response = error(409, "cannot remove container \"/" + c->info.name +
                                      "\": container is running: stop the container before removing "
                                      "or force remove", v);
        return out;
      }
      // Has to come before the erase, which destroys the list of followers. The streams hold their
      // own references, so they can still write what is pending and then finish.
      deliver(*c, nullptr, true);
      containers.erase(c->info.name);
      out.response = answer(204, "", v);
      return out;
    }
    if (rec.op == "start") {
      if (c->info.running) {
        out.response = answer(304, "", v);
        return out;
      }
      c->info.running = true;
      // Cleared so that logs asked for after a restart are followed again instead of ending at
      // once.
      c->exited = false;
      out.response = answer(204, "", v);
      return out;
    }
    if (rec.op == "inspect") {
      // The status is "created" for a container that is neither running nor has exited.
      bj::object doc{{"Id", c->info.id},
                     {"Name", "/" + c->info.name},
                     {"Image", c->info.image},
                     {"Config", bj::object{{"Image", c->info.image}, {"Tty", false}}},
                     {"State", bj::object{{"Status", c->info.running ? "running"
                                                      : c->exited    ? "exited"
                                                                     : "created"},
                                          {"Running", c->info.running}}},
                     {"HostConfig", bj::object{{"LogConfig", bj::object{{"Type", "json-file"}}}}}};
      out.response = answer(200, base::json::Encode(doc) + "\n", v);
      return out;
    }
    // logs
    bool wantOut = truthy(query, "stdout"), wantErr = truthy(query, "stderr");
    if (!wantOut && !wantErr) {
      out.response = error(400, "Bad parameters: you must choose at least one stream", v);
      return out;
    }
    auto f = std::make_shared<Follower>(io);
    // The backlog is copied and the follower registered under the same lock, so no piece can be
    // missed or sent twice between the two. Only pointers are copied, not the output.
    f->pending.assign(c->log.begin(), c->log.end());
    // Without follow, or after the container has exited, the stream ends once the backlog is
    // written. A container that was created but not started can be followed and keeps the stream
    // open.
    f->ended = !truthy(query, "follow") || c->exited;
    if (!f->ended) c->followers.push_back(f);
    // A request without a version prefix is treated as speaking the engine's own version.
    std::string version = rec.apiVersion.empty() ? apiVersion : rec.apiVersion;
    out.contentType = docker::CompareVersions(version, "1.42") >= 0 ? "application/vnd.docker.multiplexed-stream"
                                                             : "application/vnd.docker.raw-stream";
    out.follower = f;
    return out;
  }

  // GET /containers/json: running containers, or all with all=1, narrowed by "label" filters
  // ("key" or "key=value", every one must match); other filters are refused (the real engine knows
  // more, the agents use only this one).
  http::response<http::string_body> list(const std::map<std::string, std::string>& query,
                                         unsigned v) const {
    std::vector<std::string> labels;
    if (auto it = query.find("filters"); it != query.end() && !it->second.empty()) {
      boost::system::error_code ec;
      bj::value f = bj::parse(it->second, ec);
      if (ec || !f.is_object()) return error(400, "invalid filter '" + it->second + "'", v);
      for (const auto& [name, values] : f.as_object()) {
        if (name != "label") return error(400, "invalid filter '" + std::string(name) + "'", v);
        // Both encodings the engine reads: a list of values, and the older object whose keys
        // are the values (what the command-line client still sends).
        if (values.is_array()) {
          for (const auto& l : values.as_array()) {
            if (l.is_string()) labels.emplace_back(l.as_string());
          }
        } else if (values.is_object()) {
          for (const auto& [l, on] : values.as_object()) labels.emplace_back(l);
        } else {
          return error(400, "invalid filter 'label'", v);
        }
      }
    }
    bool all = truthy(query, "all");
    bj::array out;
    for (const auto& [name, c] : containers) {
      if (!all && !c.info.running) continue;
      bool match = true;
      for (const auto& l : labels) {
        auto eq = l.find('=');
        // For the filter "env=prod" the key is "env" and the value must equal "prod"; for plain
        // "env" eq is npos, the whole text is the key and any value will do. Only the first equals
        // sign splits, so "a=b=c" asks for the value "b=c".
        auto it = c.info.labels.find(l.substr(0, eq));
        if (it == c.info.labels.end() || (eq != std::string::npos && it->second != l.substr(eq + 1))) {
          match = false;
        }
      }
      if (!match) continue;
      out.push_back(bj::object{{"Id", c.info.id},
                               {"Names", bj::array{bj::value("/" + c.info.name)}},
                               {"Image", c.info.image},
                               {"Labels", base::json::FromMap(c.info.labels)},
                               {"State", c.info.running ? "running" : c.exited ? "exited" : "created"}});
    }
    return answer(200, base::json::Encode(out) + "\n", v);
  }

  // A missing member or one that is not an object gives an empty map, and entries whose value is
  // not a string are dropped.
  static std::map<std::string, std::string> textMap(const bj::value* v) {
    std::map<std::string, std::string> out;
    if (v == nullptr || !v->is_object()) return out;
    for (const auto& [key, value] : v->as_object()) {
      if (value.is_string()) out[std::string(key)] = std::string(value.as_string());
    }
    return out;
  }

  // Checks the body, the name, the image and then name conflicts, and stores the container only
  // when all pass, so a refused create leaves no trace in containers.
  Outcome create(const EngineRequest& rec, const std::map<std::string, std::string>& query,
                 unsigned v) {
    Outcome out;
    boost::system::error_code ec;
    bj::value body = bj::parse(rec.body, ec);
    if (ec || !body.is_object()) {
      out.response = error(400, "invalid JSON: " + ec.message(), v);
      return out;
    }
    std::string image;
    if (auto* i = body.as_object().if_contains("Image"); i && i->is_string()) image = std::string(i->as_string());
    std::string name = query.contains("name") ? query.at("name") : "";
    // Names are stored without the slash, which is also how find() looks them up; the answers put
    // it back.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (!name.empty() && !validName(name)) {
      out.response = error(400, "Invalid container name (" + name +
                                    "), only [a-zA-Z0-9][a-zA-Z0-9_.-] are allowed", v);
      return out;
    }
    if (image.empty()) {
      out.response = error(400, "No command specified", v);
      return out;
    }
    if (!images.contains(image)) {
      out.response = error(404, "No such image: " + image, v);
      return out;
    }
    if (name.empty()) name = "fake_" + randomHex(8);
    if (auto it = containers.find(name); it != containers.end()) {
      out.response = error(409, "Conflict. The container name \"/" + name +
                                    "\" is already in use by container \"" + it->second.info.id +
                                    "\". You have to remove (or rename) that container to be able "
                                    "to reuse that name.", v);
      return out;
    }
    ContainerState c;
    c.info.id = randomHex(64);
    c.info.name = name;
    c.info.image = image;
    c.info.createBody = rec.body;
    const auto& doc = body.as_object();
    c.info.labels = textMap(doc.if_contains("Labels"));
    if (auto* hc = doc.if_contains("HostConfig"); hc && hc->is_object()) {
      c.info.tmpfs = textMap(hc->as_object().if_contains("Tmpfs"));
    }
    // Copied out because the state is moved into the map before the answer is built.
    std::string id = c.info.id;
    containers.emplace(name, std::move(c));
    out.response = answer(201, base::json::Encode(bj::object{{"Id", id}, {"Warnings", bj::array()}}) + "\n", v);
    return out;
  }

  // Each connection gets its own coroutine, so a stalled request or an open log stream does not
  // hold up the others. The first accept error ends the loop.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Owns the socket, so every return closes the connection. Requests on one connection are handled
  // one after another until a read or write fails, the client asks to close, or a fault or log
  // stream takes the connection over.
  asio::awaitable<void> serve(Socket socket) {
    // Lives across requests because a read may already take in the first bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, kNoThrow);
      if (ec) co_return;
      Outcome out = handle(req);
      // Returning here destroys the socket without a single byte of answer.
      if (out.fault == Fault::kReset) co_return;
      if (out.fault == Fault::kStall) {
        co_await holdUntilClosed(socket);
        co_return;
      }
      if (out.follower) {
        co_await stream(socket, out);
        co_return;
      }
      out.response.keep_alive(req.keep_alive());
      // Sets the Content-Length from the body, so it must follow the last change to the body and
      // precede both ways of writing the answer.
      out.response.prepare_payload();
      if (out.fault) {
        // Both remaining kinds of fault send half the answer; they differ only in whether the
        // connection then stays open or closes.
        std::string half = halfAnswer(out.response);
        auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(half), kNoThrow);
        if (!hec && out.fault == Fault::kStallMidBody) co_await holdUntilClosed(socket);
        co_return;
      }
      auto [wec, wn] = co_await http::async_write(socket, out.response, kNoThrow);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // Keeps a connection open without a word until the client closes it (or the engine goes).
  asio::awaitable<void> holdUntilClosed(Socket& socket) {
    {
      std::lock_guard lock(mu);
      ++stalled;
    }
    char byte;
    for (;;) {
      // Bytes that the client sends meanwhile are read and dropped; only an error, which includes
      // the end of the connection, ends the wait.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kNoThrow);
      if (ec) break;
    }
    std::lock_guard lock(mu);
    --stalled;
  }

  // Writes the log answer's header, then the container's output as chunks while it comes, and the
  // last chunk once the stream is over. The connection closes afterwards. A mid-body fault cuts
  // the stream after the output the container had when it was asked for.
  asio::awaitable<void> stream(Socket& socket, Outcome& out) {
    std::string head;
    {
      std::lock_guard lock(mu);
      ++openStreams;
      head = "HTTP/1.1 200 OK\r\nApi-Version: " + apiVersion + "\r\nContent-Type: " + out.contentType +
             "\r\nDocker-Experimental: false\r\nOstype: linux\r\nServer: " + kServer +
             "\r\nTransfer-Encoding: chunked\r\n\r\n";
    }
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
    auto& f = *out.follower;
    bool failed = static_cast<bool>(hec);
    while (!failed) {
      std::deque<Piece> data;
      bool ended;
      std::size_t split;
      {
        std::lock_guard lock(mu);
        data.swap(f.pending);
        // Read under the same lock as the swap: if ended is set, data holds the last of the
        // output, so the final chunk cannot overtake a piece.
        ended = f.ended;
        split = writeSplit;
      }
      for (const auto& piece : data) {
        for (std::size_t at = 0; at < piece->size() && !failed;) {
          // With a split of 4 a 10-byte piece goes out as chunks of 4, 4 and 2 bytes. The size is
          // never zero, which matters because a zero-sized chunk would end the body.
          std::size_t n = split == 0 ? piece->size() - at : std::min(split, piece->size() - at);
          static constexpr char kHex[] = "0123456789abcdef";
          std::string size;
          // Builds the size in hex from its lowest digit up: 26 gives "a", then "1" in front, so
          // "1a".
          for (std::size_t x = n; x > 0; x /= 16) size.insert(size.begin(), kHex[x % 16]);
          size += "\r\n";
          std::array<asio::const_buffer, 3> chunk{asio::buffer(size), asio::buffer(piece->data() + at, n),
                                                  asio::buffer(std::string_view("\r\n"))};
          auto [wec, wn] = co_await asio::async_write(socket, chunk, kNoThrow);
          failed = static_cast<bool>(wec);
          at += n;
        }
      }
      if (failed) break;
      if (out.fault) {
        // Either way the zero-sized chunk is left out, so the client can tell that the body is
        // incomplete.
        if (out.fault == Fault::kStallMidBody) co_await holdUntilClosed(socket);
        break;
      }
      if (ended) {
        co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), kNoThrow);
        break;
      }
      bool more;
      {
        std::lock_guard lock(mu);
        // Looks again because output may have arrived during the writes above. Its wake-up may
        // already have run while no wait was pending, and would then have had no effect.
        more = !f.pending.empty() || f.ended;
      }
      if (more) continue;
      // Nothing can be delivered between the check above and this wait: deliveries reach the timer
      // through a handler that runs on this same thread.
      f.wake.expires_at(asio::steady_timer::time_point::max());
      // The expiry is never reached in practice; the wait ends when deliver()'s handler cancels
      // the timer, and the loop then collects what is pending.
      co_await f.wake.async_wait(kNoThrow);
    }
    std::lock_guard lock(mu);
    --openStreams;
  }
};

// Removes a socket file left at the path first, since bind fails if the path exists. The socket is
// already listening when the constructor returns, so a client can connect at once. If it cannot
// listen, the process aborts.
FakeEngine::FakeEngine(const std::string& dir) : impl_(std::make_unique<Impl>()) {
  impl_->socketPath = dir + "/docker.sock";
  ::unlink(impl_->socketPath.c_str());
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint ep(impl_->socketPath);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fake engine: listen on %s: %s\n", impl_->socketPath.c_str(), ec.message().c_str());
    std::abort();
  }
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeEngine::~FakeEngine() {
  // stop() makes run() return without waiting for open connections. After the join no other thread
  // of the engine is left to touch the state.
  impl_->io.stop();
  impl_->thread.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->containers.clear();
  }
  ::unlink(impl_->socketPath.c_str());
}

// Needs no lock: the path is set in the constructor before the thread starts and is not changed
// afterwards.
std::string FakeEngine::SocketPath() const { return impl_->socketPath; }
std::string FakeEngine::Host() const { return "unix://" + impl_->socketPath; }

// Takes effect from the next request, both in the headers and as the highest version accepted.
void FakeEngine::SetAPIVersion(std::string version) {
  std::lock_guard lock(impl_->mu);
  impl_->apiVersion = std::move(version);
}

void FakeEngine::SetImages(std::set<std::string> images) {
  std::lock_guard lock(impl_->mu);
  impl_->images = std::move(images);
}

// op is one of the names that handle() gives, such as "create" or "logs". There is one entry for
// each, so a new call replaces an earlier failure or fault. With times 2, the next two such
// requests fail and the third is handled normally.
void FakeEngine::FailOperation(const std::string& op, int status, const std::string& message, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->failures[op] = Failure{status, message, std::nullopt, times};
}

void FakeEngine::InjectFault(const std::string& op, Fault fault, int times) {
  std::lock_guard lock(impl_->mu);
  // The status and message are placeholders, not used while a fault is set.
  impl_->failures[op] = Failure{500, "", fault, times};
}

int FakeEngine::StalledRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalled;
}

void FakeEngine::ClearFailures() {
  std::lock_guard lock(impl_->mu);
  impl_->failures.clear();
}

// Builds one frame of the multiplexed log format: the stream number, three zero bytes, the payload
// length as four bytes with the highest first, then the payload. Stream 1 with "hi" gives 1 0 0 0
// 0 0 0 2 and the two letters; a length of 300 is written 0 0 1 44.
std::string FakeEngine::Frame(std::uint8_t stream, std::string_view payload) {
  std::string frame(8, '\0');
  frame[0] = static_cast<char>(stream);
  auto n = static_cast<std::uint32_t>(payload.size());
  frame[4] = static_cast<char>((n >> 24) & 0xff);
  frame[5] = static_cast<char>((n >> 16) & 0xff);
  frame[6] = static_cast<char>((n >> 8) & 0xff);
  frame[7] = static_cast<char>(n & 0xff);
  frame.append(payload);
  return frame;
}

bool FakeEngine::AppendLog(const std::string& name, std::uint8_t stream, std::string_view payload) {
  return AppendLogBytes(name, Frame(stream, payload));
}

// Takes the bytes as they are, so a test can append part of a frame or several at once. Returns
// false only if the container is unknown; empty input counts as success and adds nothing.
bool FakeEngine::AppendLogBytes(const std::string& name, std::string_view framedBytes) {
  std::lock_guard lock(impl_->mu);
  ContainerState* c = impl_->find(name);
  if (c == nullptr) return false;
  if (framedBytes.empty()) return true;
  auto piece = std::make_shared<const std::string>(framedBytes);
  c->log.push_back(piece);
  // Under the same lock as the log entry, so a stream opened at this moment gets the piece either
  // from the backlog or from here, not from both.
  impl_->deliver(*c, piece, false);
  return true;
}

// Zero writes each piece whole. Open streams read the value anew each time they collect output, so
// a change also reaches them.
void FakeEngine::SetWriteSplit(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->writeSplit = n;
}

bool FakeEngine::ExitContainer(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  ContainerState* c = impl_->find(name);
  if (c == nullptr) return false;
  c->info.running = false;
  c->exited = true;
  // Ends the open streams after their pending output is written. The log itself stays, so it can
  // still be read afterwards.
  impl_->deliver(*c, nullptr, true);
  return true;
}

// Puts a container in place without a request: nothing is recorded, and neither the image nor the
// form of the name is checked. A name already taken aborts the process, and a container added as
// not running counts as created, not exited.
std::string FakeEngine::AddContainer(const std::string& name, const std::string& image,
                                     std::map<std::string, std::string> labels, bool running) {
  std::lock_guard lock(impl_->mu);
  if (impl_->containers.contains(name)) {
    std::fprintf(stderr, "fake engine: container name %s is taken\n", name.c_str());
    std::abort();
  }
  ContainerState c;
  c.info.id = randomHex(64);
  c.info.name = name;
  c.info.image = image;
  c.info.labels = std::move(labels);
  c.info.running = running;
  std::string id = c.info.id;
  impl_->containers.emplace(name, std::move(c));
  return id;
}

std::vector<EngineRequest> FakeEngine::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Returns copies in order of arrival, including requests that were refused or made to fail.
std::vector<EngineRequest> FakeEngine::RequestsOf(const std::string& op) const {
  std::lock_guard lock(impl_->mu);
  std::vector<EngineRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

void FakeEngine::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Returns a copy, so later changes in the engine do not show in it; ask again to see them.
std::optional<FakeContainer> FakeEngine::Container(const std::string& nameOrId) const {
  std::lock_guard lock(impl_->mu);
  auto* c = impl_->find(nameOrId);
  if (c == nullptr) return std::nullopt;
  return c->info;
}

std::vector<FakeContainer> FakeEngine::Containers() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeContainer> out;
  for (const auto& [name, c] : impl_->containers) out.push_back(c.info);
  return out;
}

// Counts the streams from just before their header is written until they end, fail or are cut by a
// fault.
int FakeEngine::OpenLogStreams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->openStreams;
}

}  // namespace kivo::testing
