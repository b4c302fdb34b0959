// event_path --port=P --token=T --data=DIR [--cookie=C] [--watchers=1,10,100] [--events=200000]
//            [--runs=5]
//
// A load agent (node "gateway", which also answers the login's probe, unless a session is given)
// sends log events for one deployment as fast as corrin's agent socket takes them, while N
// browsers watch /ws/deployments/<id>. Per run: events stored per second (until the log file has its full size),
// events delivered per second to each browser (median over the browsers), and the share of
// events the browsers did not get. The reference, run between corrin's runs: a bare WebSocket
// echo server on loopback, fed the same frames by the same client, echoed messages per second.
// Medians over the runs.

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/ids.h"
#include "bench/load/load.h"
#include "protocol/protocol.h"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kLineWidth = 80;
constexpr std::int64_t kEntryBytes = 13 + kLineWidth + 1;  // "HH:MM:SS.mmm " line "\n"
constexpr int kBatch = 1000;

std::int64_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Frames of log events for id, kBatch to a batch, built ahead.
std::vector<std::string> eventBatches(const std::string& id, std::int64_t first, std::int64_t events) {
  std::vector<std::string> batches;
  for (std::int64_t from = first; from < first + events; from += kBatch) {
    std::vector<std::string> payloads;
    for (std::int64_t i = from; i < std::min(first + events, from + kBatch); ++i) {
      std::string line = "bench output line " + std::to_string(i) + " ";
      line.resize(kLineWidth, 'x');
      payloads.push_back(protocol::EncodeEvent(
          protocol::Event{id, protocol::kKindLog, "", "", line, "", protocol::NowMillis()}));
    }
    batches.push_back(ClientFrames(payloads));
  }
  return batches;
}

// WebSocket readers on a few threads, each counting its messages and noting when the last came.
class Readers {
 public:
  explicit Readers(int threads) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Readers() {
    for (auto& r : readers_) {
      asio::post(r->ws->get_executor(), [ws = r->ws.get()] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      });
    }
    waitFor([&] { return ended_ == static_cast<int>(readers_.size()); }, std::chrono::seconds(10));
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor NewStrand() { return asio::make_strand(io_); }

  // Reads from ws (made on an executor of NewStrand) until it fails.
  void Add(std::unique_ptr<WebSocket> ws) {
    auto r = std::make_unique<Reader>();
    r->ws = std::move(ws);
    Reader* raw = r.get();
    readers_.push_back(std::move(r));
    asio::co_spawn(raw->ws->get_executor(), read(raw), asio::detached);
  }

  std::int64_t Count(std::size_t i) const { return readers_[i]->count.load(); }
  Clock::time_point Last(std::size_t i) const {
    return Clock::time_point(Clock::duration(readers_[i]->lastTick.load()));
  }
  std::size_t size() const { return readers_.size(); }

 private:
  struct Reader {
    std::unique_ptr<WebSocket> ws;
    std::atomic<std::int64_t> count{0};
    std::atomic<Clock::rep> lastTick{0};
  };

  asio::awaitable<void> read(Reader* r) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await r->ws->async_read(buffer, kNoThrow);
      if (ec) break;
      buffer.consume(buffer.size());
      r->count.fetch_add(1, std::memory_order_relaxed);
      r->lastTick.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    ++ended_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::atomic<int> ended_{0};
};

// Waits until every reader has `want` more messages than at `base`, or none has moved for 200 ms.
void settle(const Readers& readers, const std::vector<std::int64_t>& base, std::int64_t want) {
  auto total = [&] {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) sum += readers.Count(i) - base[i];
    return sum;
  };
  const std::int64_t all = want * static_cast<std::int64_t>(readers.size());
  std::int64_t last = total();
  auto moved = Clock::now();
  while (last < all && Clock::now() - moved < std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (std::int64_t now = total(); now != last) {
      last = now;
      moved = Clock::now();
    }
  }
}

struct RunFigures {
  double stored = 0;     // events per second into the log file
  double delivered = 0;  // events per second per browser, median over browsers
  double dropped = 0;    // share of events the browsers did not get
};

RunFigures runCorrin(unsigned short port, LoadAgent& agent, const std::string& cookie,
                     const std::string& dataDir, int watchers, std::int64_t events) {
  const std::string id = base::RandomHex(8);
  const std::string logPath = dataDir + "/logs/" + id + ".log";
  Readers browsers(std::min(watchers, 8));
  for (int i = 0; i < watchers; ++i) {
    auto ws = DialSync(browsers.NewStrand(), port, "/ws/deployments/" + id, {{"Cookie", "kivo_session=" + cookie}});
    if (!ws) Die("browser: dial failed");
    browsers.Add(std::move(ws));
  }
  // A stream subscribes after its (empty) backfill; one warm-up event at a time until every
  // browser has seen one shows that all are subscribed.
  std::int64_t warm = 0;
  auto allSeen = [&] {
    for (std::size_t i = 0; i < browsers.size(); ++i) {
      if (browsers.Count(i) == 0) return false;
    }
    return true;
  };
  while (!allSeen()) {
    if (warm > 100) Die("browsers did not subscribe");
    if (!agent.SendRaw(eventBatches(id, warm, 1)[0])) Die("agent write failed");
    ++warm;
    waitFor(allSeen, std::chrono::milliseconds(50));
  }
  if (!waitFor([&] { return fileSize(logPath) == warm * kEntryBytes; }, std::chrono::seconds(10))) {
    Die("warm-up events not stored");
  }
  std::vector<std::int64_t> base;
  for (std::size_t i = 0; i < browsers.size(); ++i) base.push_back(browsers.Count(i));

  auto batches = eventBatches(id, warm, events);
  const std::int64_t full = (warm + events) * kEntryBytes;
  auto start = Clock::now();
  for (const auto& batch : batches) {
    if (!agent.SendRaw(batch)) Die("agent write failed");
  }
  if (!waitFor([&] { return fileSize(logPath) >= full; }, std::chrono::seconds(120))) {
    Die("events not stored: " + std::to_string(fileSize(logPath)) + " of " + std::to_string(full) + " bytes");
  }
  auto stored = Clock::now();
  settle(browsers, base, events);

  RunFigures f;
  f.stored = static_cast<double>(events) / Seconds(stored - start);
  std::vector<double> rates;
  std::int64_t got = 0;
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    std::int64_t n = browsers.Count(i) - base[i];
    got += n;
    double window = Seconds(browsers.Last(i) - start);
    rates.push_back(n > 0 && window > 0 ? static_cast<double>(n) / window : 0);
  }
  f.delivered = Median(rates);
  f.dropped = 1.0 - static_cast<double>(got) / static_cast<double>(events * watchers);
  return f;
}

// The reference: a bare echo server, one coroutine per connection reading a message and writing
// it back, on a thread of its own.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, echo(WebSocket(std::move(socket))), asio::detached);
    }
  }
  static asio::awaitable<void> echo(WebSocket ws) {
    auto [aec] = co_await ws.async_accept(kNoThrow);
    if (aec) co_return;
    ws.text(true);
    ws.read_message_max(0);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      if (ec) co_return;
      auto [wec, wn] = co_await ws.async_write(buffer.data(), kNoThrow);
      if (wec) co_return;
      buffer.consume(buffer.size());
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

double runEcho(EchoServer& server, std::int64_t events) {
  Readers client(1);
  auto ws = DialSync(client.NewStrand(), server.port(), "/", {});
  if (!ws) Die("echo: dial failed");
  auto& socket = beast::get_lowest_layer(*ws).socket();
  WebSocket* raw = ws.get();
  client.Add(std::move(ws));
  auto batches = eventBatches("echo000000000000", 0, events);
  auto start = Clock::now();
  for (const auto& batch : batches) {
    auto sent = asio::co_spawn(
        raw->get_executor(),
        [&]() -> asio::awaitable<bool> {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), kNoThrow);
          co_return !ec;
        },
        asio::use_future);
    if (!sent.get()) Die("echo: write failed");
  }
  if (!waitFor([&] { return client.Count(0) >= events; }, std::chrono::seconds(60))) Die("echo: lost messages");
  return static_cast<double>(events) / Seconds(client.Last(0) - start);
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo::bench;
  Args args(argc, argv);
  auto port = static_cast<unsigned short>(args.Int("port", 8080));
  const std::string dataDir = args.Str("data");
  const std::int64_t events = args.Int("events", 200000);
  const int runs = static_cast<int>(args.Int("runs", 5));
  // With a session given, the load agent takes a node id of its own and leaves "gateway" to the
  // agent that answered that login.
  std::string cookie = args.Str("cookie");
  LoadAgent agent(port, args.Str("token"), cookie.empty() ? "gateway" : "bench");
  if (cookie.empty()) cookie = Login(port);
  EchoServer echo;

  std::vector<double> echoRates;
  for (auto count : IntList(args.Str("watchers", "1,10,100"))) {
    const int watchers = static_cast<int>(count);
    // Fewer events where many browsers share the machine, so a run stays a few seconds long.
    const std::int64_t n = watchers >= 100 ? events / 20 : events;
    std::vector<double> stored, delivered, dropped;
    for (int r = 0; r < runs; ++r) {
      auto f = runCorrin(port, agent, cookie, dataDir, watchers, n);
      stored.push_back(f.stored);
      delivered.push_back(f.delivered);
      dropped.push_back(f.dropped);
      echoRates.push_back(runEcho(echo, events));
      std::fprintf(stderr, "watchers %d run %d: stored %.0f/s delivered %.0f/s dropped %.4f echo %.0f/s\n",
                   watchers, r, f.stored, f.delivered, f.dropped, echoRates.back());
    }
    std::string w = std::to_string(watchers);
    Result("events_stored_per_s_w" + w, Median(stored));
    Result("events_delivered_per_s_w" + w, Median(delivered));
    Result("events_dropped_share_w" + w, Median(dropped));
  }
  Result("echo_per_s", Median(echoRates));
  return 0;
}
