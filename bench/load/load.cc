/*
 * Gives the benchmark programs their shared parts: option parsing, result lines, blocking HTTP and
 * WebSocket clients for loopback, a simulated agent, and small process and socket measurements.
 * The agent dials synchronously, then hands its connection to a thread of its own, which answers
 * probes while other threads push ready-made frames through it. Those frames are built beforehand
 * by the framing helpers, so that encoding them need not fall into the measured time. Setup
 * failures mostly end the process through Die, while a failed send is reported to the caller.
 */
#include "bench/load/load.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "base/json.h"
#include "protocol/protocol.h"

namespace kivo::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 3, 10 gives 2.5. No
// values give 0.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Splits at the first '=', so "--a=b=c" stores "b=c" under "a". An option without '=' stores an
// empty string, a repeated one keeps its last value, and words without "--", such as a mode, are
// skipped.
Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) continue;
    arg.remove_prefix(2);
    auto eq = arg.find('=');
    values_[std::string(arg.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(arg.substr(eq + 1));
  }
}

std::string Args::Str(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// The fallback applies only when the option is absent; one given without digits reads as 0.
std::int64_t Args::Int(const std::string& name, std::int64_t fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : std::strtoll(it->second.c_str(), nullptr, 10);
}

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Flushed at once, so that a program reading through a pipe sees each figure as it is produced.
void Result(const std::string& name, double value) {
  std::printf("result %s %.6g\n", name.c_str(), value);
  std::fflush(stdout);
}

// Makes one blocking exchange on a fresh connection. Any connect, write or read error returns a
// default-built answer instead of ending the program, so callers have to check the status.
HttpAnswer HttpDo(unsigned short port, std::string_view method, std::string_view target,
                  std::string_view body, std::string_view cookie) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!cookie.empty()) req.set(http::field::cookie, "kivo_session=" + std::string(cookie));
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return {};
  HttpAnswer answer;
  answer.status = static_cast<int>(res.result_int());
  answer.body = res.body();
  answer.setCookie = std::string(res[http::field::set_cookie]);
  return answer;
}

// Tries up to 50 times with 20 ms pauses, about a second plus the requests themselves, then dies
// if there is still no session cookie.
std::string Login(unsigned short port) {
  // The agent's registration follows its handshake by a moment, so a refusal is tried again.
  HttpAnswer answer;
  for (int i = 0; i < 50; ++i) {
    answer = HttpDo(port, "POST", "/api/login", R"({"username":"bench","password":"bench"})");
    if (answer.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  constexpr std::string_view kName = "kivo_session=";
  if (answer.status != 200 || !answer.setCookie.starts_with(kName)) {
    Die("login: status " + std::to_string(answer.status) + " " + answer.body);
  }
  std::string token = answer.setCookie.substr(kName.size());
  // Drops the cookie's attributes: "abc; Path=/" becomes "abc". Without a semicolon the whole text
  // is kept.
  return token.substr(0, token.find(';'));
}

// Connects and upgrades with blocking calls, so the executor's io_context need not be running yet.
// Returns null on failure, after printing the reason.
std::unique_ptr<WebSocket> DialSync(asio::any_io_executor ex, unsigned short port, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto ws = std::make_unique<WebSocket>(ex);
  boost::system::error_code ec;
  beast::get_lowest_layer(*ws).socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    std::fprintf(stderr, "dial %s: %s\n", target.c_str(), ec.message().c_str());
    return nullptr;
  }
  // Has to be set before the handshake, which calls it to add the headers to the upgrade request.
  ws->set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  // Zero lifts Beast's limit on the size of an incoming message.
  ws->read_message_max(0);
  ws->handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    std::fprintf(stderr, "handshake %s: %s\n", target.c_str(), ec.message().c_str());
    return nullptr;
  }
  return ws;
}

// Picks the shortest of the three length forms, in network byte order: 125 fits in the second
// byte, 300 becomes 126, 1, 44, and 65536 takes 127 and eight bytes. With masked set, the caller
// has to append the four-byte key before the payload.
void AppendFrameHeader(std::string& out, std::size_t payloadBytes, bool masked) {
  const std::size_t n = payloadBytes;
  const int mask = masked ? 0x80 : 0;
  out += static_cast<char>(0x81);  // final text frame
  if (n < 126) {
    out += static_cast<char>(mask | n);
  } else if (n < 65536) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
}

// Joins the frames into one buffer, so a single SendRaw can deliver many messages.
std::string ClientFrames(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& payload : payloads) {
    AppendFrameHeader(out, payload.size(), true);
    // A zero masking key leaves the payload as it is; the server unmasks it all the same.
    out.append(4, '\0');
    out += payload;
  }
  return out;
}

// The io_context is declared before the work guard and the socket that use it, so it is destroyed
// after them.
struct LoadAgent::Impl {
  std::string node;
  asio::io_context io;
  // Keeps the thread running after corrin has closed the connection, so that a later SendRaw
  // still runs (and fails) rather than waiting on a stopped io_context.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<WebSocket> ws;
  // Written on the agent's thread and read from others, hence atomic.
  std::atomic<bool> ended{false};
  std::thread thread;

  // Runs until a read or write fails, answering each probe with a reply that carries the same id.
  // Messages that are not JSON objects, or have another op, are dropped without ending the loop.
  asio::awaitable<void> readLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string message = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would be parsed
      // together with the previous one.
      buffer.consume(buffer.size());
      boost::system::error_code jec;
      bj::value frame = bj::parse(message, jec);
      if (jec || !frame.is_object()) continue;
      const auto& obj = frame.as_object();
      auto* op = obj.if_contains("op");
      auto* id = obj.if_contains("id");
      if (!op || !id || !op->is_string() || !id->is_string() || op->as_string() != "probe") continue;
      std::string reply = base::json::Encode(bj::object{
          {"data", bj::object{{"ok", true}}}, {"id", id->as_string()}, {"ok", true}, {"op", "reply"}});
      auto [wec, wn] = co_await ws->async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    ended = true;
  }
};

// The order matters: the dial is finished and the read loop queued before the thread starts, so
// nothing else touches the connection during setup.
LoadAgent::LoadAgent(unsigned short port, const std::string& token, const std::string& node)
    : impl_(std::make_unique<Impl>()) {
  impl_->node = node;
  impl_->ws = DialSync(impl_->io.get_executor(), port, "/ws/agent?node=" + node, {{"Authorization", "Bearer " + token}});
  if (!impl_->ws) Die("agent: dial failed");
  impl_->ws->text(true);
  asio::co_spawn(impl_->io, impl_->readLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The close is posted so that the socket is touched on its own thread. It makes the pending read
// fail, which ends the read loop; with the work guard gone as well, run() returns and the join can
// finish.
LoadAgent::~LoadAgent() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
  });
  impl_->work.reset();
  impl_->thread.join();
}

// Writes bytes that are already framed straight to the socket, past the WebSocket layer, and
// blocks until they are sent. Calling it on the agent's own thread would wait for work that only
// this thread can run.
bool LoadAgent::SendRaw(const std::string& frames) {
  auto& socket = beast::get_lowest_layer(*impl_->ws).socket();
  auto done = asio::co_spawn(
      impl_->io,
      [&socket, &frames]() -> asio::awaitable<boost::system::error_code> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
        co_return ec;
      },
      asio::use_future);
  // A peer that stops reading would hold the write forever; closing the socket ends it.
  if (done.wait_for(kSendLimit) != std::future_status::ready) {
    std::fprintf(stderr, "agent %s: a write of %zu bytes did not end within %llds; connection closed\n",
                 impl_->node.c_str(), frames.size(), static_cast<long long>(kSendLimit.count()));
    asio::post(impl_->io, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    // The coroutine still refers to the caller's frames, so returning has to wait for it even
    // after giving up.
    done.wait();
    return false;
  }
  if (auto ec = done.get()) {
    std::fprintf(stderr, "agent %s: write: %s%s\n", impl_->node.c_str(), ec.message().c_str(),
                 impl_->ended ? " (the connection was closed by its peer)" : "");
    return false;
  }
  return true;
}

bool LoadAgent::Ended() const { return impl_->ended; }

// Binding to port 0 lets the system choose. The acceptor closes on return, so the number is not
// reserved for the caller.
unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// "1,10,100" gives three numbers and an empty text gives none. An item that does not start with a
// number makes stoll throw.
std::vector<std::int64_t> IntList(const std::string& text) {
  std::vector<std::int64_t> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoll(item));
  return out;
}

// The kernel gives the figure in kB, so 2048 becomes 2097152 bytes. A process that is gone, or has
// no such line, yields 0.
std::int64_t ResidentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream in(line.substr(6));
      std::int64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Times a plain GET over a Unix socket with no HTTP parsing, from before the connect until the
// peer closes. The byte count includes the response headers, so want is a lower bound for the
// whole answer.
double RawEngineRead(const std::string& socketPath, const std::string& path, std::size_t want) {
  auto start = Clock::now();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect engine");
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: docker\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("write");
  char buf[4096];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of stream and a read error both stop the loop; the length check after it catches an
    // answer cut short.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < want) Die("raw read: short answer");
  return Seconds(Clock::now() - start);
}

}  // namespace kivo::bench
