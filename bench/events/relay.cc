#include "bench/events/relay.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bench/load/load.h"
#include "corrin/config/cpus.h"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kWatchPrefix = "/ws/deployments/";
// What a watcher may owe before it is dropped: far more than a run of the bench sends.
constexpr std::size_t kMaxOwed = 256 << 20;

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr int kText = 0x1;
constexpr int kClose = 0x8;

struct ClientFrame {
  int opcode = 0;
  std::string_view payload;  // unmasked in place
  std::size_t size = 0;      // of the whole frame
};

// The first whole frame of data, its payload unmasked in place; nullopt while it is incomplete.
// Agents send each message as one masked frame.
std::optional<ClientFrame> clientFrame(char* data, std::size_t size) {
  auto byte = [data](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (size < 2) return std::nullopt;
  std::size_t header = 2;
  std::uint64_t length = byte(1) & 0x7f;
  if (length == 126 || length == 127) {
    const std::size_t bytes = length == 126 ? 2 : 8;
    if (size < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(2 + i);
    header += bytes;
  }
  const bool masked = byte(1) & 0x80;
  const std::size_t key = header;
  if (masked) header += 4;
  if (size < header || size - header < length) return std::nullopt;
  char* payload = data + header;
  if (masked) {
    for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ data[key + i % 4]);
  }
  return ClientFrame{byte(0) & 0x0f, std::string_view(payload, length), header + length};
}

// The deployment an event is for, by a plain search of its first member.
std::string_view deploymentOf(std::string_view message) {
  constexpr std::string_view kKey = "\"deploymentId\":\"";
  auto at = message.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  auto end = message.find('"', at);
  return end == std::string_view::npos ? std::string_view{} : message.substr(at, end - at);
}

// One watcher's socket once its handshake is done: the relay writes whole server frames to it,
// everything owed in one write, and reads only to see it close.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  explicit Watcher(tcp::socket socket)
      : socket_(std::move(socket)), wake_(socket_.get_executor(), asio::steady_timer::time_point::max()) {}

  // From any thread: message as one final text frame, after everything owed. True when the
  // watcher waits and must be woken (once the messages at hand are all pushed).
  [[nodiscard]] bool Push(std::string_view message) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (owed_.size() + message.size() > kMaxOwed) {
      std::fprintf(stderr, "relay: a watcher owes %zu bytes; dropped\n", owed_.size());
      closed_ = true;
    } else {
      AppendFrameHeader(owed_, message.size(), false);
      owed_ += message;
    }
    return std::exchange(idle_, false);
  }

  void Wake() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

  asio::awaitable<void> Run() {
    asio::co_spawn(socket_.get_executor(), watchClose(shared_from_this()), asio::detached);
    std::string sending;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        sending.clear();
        sending.swap(owed_);
        idle_ = sending.empty();
      }
      if (sending.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kNoThrow);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending), kNoThrow);
      if (ec) break;
    }
    close();
  }

 private:
  static asio::awaitable<void> watchClose(std::shared_ptr<Watcher> self) {
    char discard[512];
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(discard), kNoThrow);
      if (ec) break;
    }
    self->close();
  }

  // On the socket's executor.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      owed_.clear();
    }
    wake_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer wake_;
  std::mutex mu_;
  std::string owed_;   // frames not yet handed to a write
  bool idle_ = false;  // Run waits for wake_
  bool closed_ = false;
};

class Relay {
 public:
  explicit Relay(unsigned short port) : open_(static_cast<std::size_t>(config::UsableCpus())) {
    const auto threads = static_cast<int>(open_.size());
    for (int i = 0; i < threads; ++i) {
      auto& io = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      work_.emplace_back(io.get_executor());
    }
    acceptor_ = std::make_unique<tcp::acceptor>(*contexts_.front());
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) Die("relay: listen on port " + std::to_string(port) + ": " + ec.message());
    std::fprintf(stderr, "relay listening on 127.0.0.1:%d with %d threads\n", port, threads);
  }

  [[noreturn]] void Run() {
    asio::co_spawn(*contexts_.front(), accept(), asio::detached);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([&io = *contexts_[i]] { io.run(); });
    contexts_.front()->run();
    Die("relay: the acceptor's thread ended");
  }

 private:
  // Each connection goes to the io_context with the fewest open, as corrin's do; one thread runs
  // each io_context, so a connection needs no strand.
  asio::awaitable<void> accept() {
    for (std::size_t turn = 0;; ++turn) {
      std::size_t best = turn % open_.size();
      for (std::size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].load() < open_[best].load()) best = i;
      }
      auto [ec, socket] = co_await acceptor_->async_accept(contexts_[best]->get_executor(), kNoThrow);
      if (ec) Die("relay: accept: " + ec.message());
      ++open_[best];
      asio::co_spawn(socket.get_executor(), serve(beast::tcp_stream(std::move(socket)), best), asio::detached);
    }
  }

  asio::awaitable<void> serve(beast::tcp_stream stream, std::size_t context) {
    struct Leave {
      std::atomic<int>& open;
      ~Leave() { --open; }
    } counted{open_[context]};
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rec, rn] = co_await http::async_read(stream, buffer, request, kNoThrow);
    if (rec) co_return;
    WebSocket ws(std::move(stream));
    auto [aec] = co_await ws.async_accept(request, kNoThrow);
    if (aec) co_return;
    std::string target(request.target());
    if (target.starts_with(kWatchPrefix)) {
      auto watcher = std::make_shared<Watcher>(beast::get_lowest_layer(ws).release_socket());
      std::string id = target.substr(kWatchPrefix.size());
      join(id, watcher);
      co_await watcher->Run();
      leave(id, watcher);
      co_return;
    }
    co_await relayAgent(beast::get_lowest_layer(ws).release_socket());
  }

  // Reads the agent's frames by hand, a read's worth at a time, and wakes each watcher they went
  // to once per read: a syscall per read and per watcher's write, not per message.
  asio::awaitable<void> relayAgent(tcp::socket socket) {
    std::string in;
    std::size_t used = 0;
    std::vector<std::shared_ptr<Watcher>> woken;
    for (;;) {
      if (in.size() - used < kReadBytes) in.resize(used + kReadBytes);
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(in.data() + used, in.size() - used), kNoThrow);
      if (ec) co_return;
      used += n;
      std::size_t at = 0;
      {
        std::lock_guard lock(mu_);
        while (auto frame = clientFrame(in.data() + at, used - at)) {
          if (frame->opcode == kClose) co_return;
          if (frame->opcode == kText) {
            auto it = watchers_.find(deploymentOf(frame->payload));
            if (it != watchers_.end()) {
              for (const auto& watcher : it->second) {
                if (watcher->Push(frame->payload)) woken.push_back(watcher);
              }
            }
          }
          at += frame->size;
        }
      }
      for (const auto& watcher : woken) watcher->Wake();
      woken.clear();
      in.erase(0, at);
      used -= at;
    }
  }

  void join(const std::string& id, const std::shared_ptr<Watcher>& watcher) {
    std::lock_guard lock(mu_);
    watchers_[id].push_back(watcher);
  }

  void leave(const std::string& id, const std::shared_ptr<Watcher>& watcher) {
    std::lock_guard lock(mu_);
    auto& list = watchers_[id];
    std::erase(list, watcher);
    if (list.empty()) watchers_.erase(id);
  }

  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  std::vector<std::atomic<int>> open_;  // connections per io_context
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Watcher>>, Hash, std::equal_to<>> watchers_;
};

}  // namespace

void RunRelay(unsigned short port) {
  Relay relay(port);
  relay.Run();
}

}  // namespace kivo::bench
