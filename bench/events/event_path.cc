// event_path --port=P --token=T --data=DIR [--cookie=C] [--mode=watchers|dual|both]
//            [--watchers=1,10,100] [--events=200000] [--runs=5] [--echo=1]
//
// watchers: a load agent (node "gateway", which also answers the login's probe, unless a session
// is given) sends log events for one deployment as fast as corrin's agent socket takes them, while
// N browsers watch /ws/deployments/<id>. Per run: events stored per second (until the log file has
// its full size), events delivered per second to each browser (median over the browsers), and the
// share of events the browsers did not get.
// dual: both agents, "gateway" and "micro" (taking those node ids for the run), each on a
// connection of its own, send log events for a deployment of their own at full speed at the same
// time, with one browser watching each deployment. Per run: stored per second for each agent and
// for both together, delivered per second and the share dropped for each browser.
// The reference, run between corrin's runs: a bare WebSocket echo server on loopback, fed the same
// frames by the same client, echoed messages per second. Medians over the runs.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
// Each thread runs an io_context of its own and keeps the readers it was given, as corrin does with
// its connections: one io_context shared by all threads would make the browsers' side pay a
// cross-thread wake-up for nearly every message and fall behind corrin.
class Readers {
 public:
  explicit Readers(int threads) {
    for (int i = 0; i < threads; ++i) {
      auto& io = *ios_.emplace_back(std::make_unique<asio::io_context>(1));
      work_.emplace_back(io.get_executor());
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~Readers() {
    for (auto& r : readers_) {
      asio::post(r->ws->get_executor(), [ws = r->ws.get()] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      });
    }
    waitFor([&] { return ended_ == static_cast<int>(readers_.size()); }, std::chrono::seconds(10));
    work_.clear();
    for (auto& t : threads_) t.join();
  }

  // An executor for the next reader, on the threads in turn.
  asio::any_io_executor NewStrand() { return asio::make_strand(*ios_[next_++ % ios_.size()]); }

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

  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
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

// One agent's deployment in a run: the agent that sends its events and the browsers watching it.
struct Feed {
  LoadAgent* agent;
  int watchers;
};

struct FeedFigures {
  double stored = 0;     // events per second into the log file
  double delivered = 0;  // events per second per browser, median over browsers
  double dropped = 0;    // share of events the browsers did not get
};

struct RunFigures {
  std::vector<FeedFigures> feeds;
  double stored = 0;  // events of all feeds per second, until the last log file was full
};

// Sends events log events for every feed at once, each agent from a thread of its own, while the
// feeds' browsers watch.
RunFigures runCorrin(unsigned short port, const std::string& cookie, const std::string& dataDir,
                     const std::vector<Feed>& feeds, std::int64_t events) {
  struct State {
    std::string id;
    std::string logPath;
    std::vector<std::size_t> browsers;  // indexes into the readers
    Clock::time_point stored{};
  };
  int watchers = 0;
  for (const auto& feed : feeds) watchers += feed.watchers;
  Readers browsers(std::min(watchers, 8));
  std::vector<State> states;
  for (const auto& feed : feeds) {
    State st;
    st.id = base::RandomHex(8);
    st.logPath = dataDir + "/logs/" + st.id + ".log";
    for (int i = 0; i < feed.watchers; ++i) {
      auto ws = DialSync(browsers.NewStrand(), port, "/ws/deployments/" + st.id, {{"Cookie", "kivo_session=" + cookie}});
      if (!ws) Die("browser: dial failed");
      st.browsers.push_back(browsers.size());
      browsers.Add(std::move(ws));
    }
    states.push_back(std::move(st));
  }
  // A stream subscribes after its (empty) backfill; one warm-up event at a time until every
  // browser of a feed has seen one shows that all are subscribed.
  std::vector<std::int64_t> warm(feeds.size(), 0);
  for (std::size_t f = 0; f < feeds.size(); ++f) {
    auto allSeen = [&] {
      for (auto i : states[f].browsers) {
        if (browsers.Count(i) == 0) return false;
      }
      return true;
    };
    while (!allSeen()) {
      if (warm[f] > 100) Die("browsers did not subscribe");
      if (!feeds[f].agent->SendRaw(eventBatches(states[f].id, warm[f], 1)[0])) Die("agent write failed");
      ++warm[f];
      waitFor(allSeen, std::chrono::milliseconds(50));
    }
    if (!waitFor([&] { return fileSize(states[f].logPath) == warm[f] * kEntryBytes; }, std::chrono::seconds(10))) {
      Die("warm-up events not stored");
    }
  }
  std::vector<std::int64_t> base;
  for (std::size_t i = 0; i < browsers.size(); ++i) base.push_back(browsers.Count(i));

  std::vector<std::vector<std::string>> batches;
  for (std::size_t f = 0; f < feeds.size(); ++f) batches.push_back(eventBatches(states[f].id, warm[f], events));
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (std::size_t f = 0; f < feeds.size(); ++f) {
    senders.emplace_back([&, f] {
      for (const auto& batch : batches[f]) {
        if (!feeds[f].agent->SendRaw(batch)) {
          failed = true;
          return;
        }
      }
    });
  }
  auto until = Clock::now() + std::chrono::seconds(120);
  std::size_t done = 0;
  while (done < feeds.size() && !failed && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (std::size_t f = 0; f < feeds.size(); ++f) {
      if (states[f].stored == Clock::time_point{} &&
          fileSize(states[f].logPath) >= (warm[f] + events) * kEntryBytes) {
        states[f].stored = Clock::now();
        ++done;
      }
    }
  }
  for (auto& t : senders) t.join();
  if (failed) Die("agent write failed");
  if (done < feeds.size()) Die("events not stored in time");
  settle(browsers, base, events);

  RunFigures run;
  Clock::time_point last = start;
  for (std::size_t f = 0; f < feeds.size(); ++f) {
    const State& st = states[f];
    FeedFigures ff;
    ff.stored = static_cast<double>(events) / Seconds(st.stored - start);
    last = std::max(last, st.stored);
    std::vector<double> rates;
    std::int64_t got = 0;
    for (auto i : st.browsers) {
      std::int64_t n = browsers.Count(i) - base[i];
      got += n;
      double window = Seconds(browsers.Last(i) - start);
      rates.push_back(n > 0 && window > 0 ? static_cast<double>(n) / window : 0);
    }
    ff.delivered = Median(rates);
    ff.dropped = 1.0 - static_cast<double>(got) / static_cast<double>(events * feeds[f].watchers);
    run.feeds.push_back(ff);
  }
  run.stored = static_cast<double>(events) * static_cast<double>(feeds.size()) / Seconds(last - start);
  return run;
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
  const std::string mode = args.Str("mode", "watchers");
  const bool withWatchers = mode == "watchers" || mode == "both";
  const bool withDual = mode == "dual" || mode == "both";
  if (!withWatchers && !withDual) Die("mode: watchers, dual or both");
  const bool withEcho = args.Int("echo", 1) != 0;
  // With a session given, the watchers' load agent takes a node id of its own and leaves "gateway"
  // to the agent that answered that login; the dual run takes both node ids for itself.
  std::string cookie = args.Str("cookie");
  const bool ownLogin = cookie.empty();
  const std::string token = args.Str("token");
  auto agent = std::make_unique<LoadAgent>(port, token, ownLogin || withDual ? "gateway" : "bench");
  if (ownLogin) cookie = Login(port);
  EchoServer echo;
  std::vector<double> echoRates;
  auto echoRun = [&] {
    if (withEcho) echoRates.push_back(runEcho(echo, events));
    return echoRates.empty() ? 0.0 : echoRates.back();
  };

  if (withWatchers) {
    for (auto count : IntList(args.Str("watchers", "1,10,100"))) {
      const int watchers = static_cast<int>(count);
      // Fewer events where many browsers share the machine, so a run stays a few seconds long.
      const std::int64_t n = watchers >= 100 ? events / 20 : events;
      std::vector<double> stored, delivered, dropped;
      for (int r = 0; r < runs; ++r) {
        auto f = runCorrin(port, cookie, dataDir, {Feed{agent.get(), watchers}}, n);
        stored.push_back(f.feeds[0].stored);
        delivered.push_back(f.feeds[0].delivered);
        dropped.push_back(f.feeds[0].dropped);
        double echoRate = echoRun();
        std::fprintf(stderr, "watchers %d run %d: stored %.0f/s delivered %.0f/s dropped %.4f echo %.0f/s\n",
                     watchers, r, f.feeds[0].stored, f.feeds[0].delivered, f.feeds[0].dropped, echoRate);
      }
      std::string w = std::to_string(watchers);
      Result("events_stored_per_s_w" + w, Median(stored));
      Result("events_delivered_per_s_w" + w, Median(delivered));
      Result("events_dropped_share_w" + w, Median(dropped));
    }
  }

  if (withDual) {
    LoadAgent micro(port, token, "micro");
    const std::vector<std::string> nodes = {"gateway", "micro"};
    std::vector<std::vector<double>> stored(2), delivered(2), dropped(2);
    std::vector<double> total;
    for (int r = 0; r < runs; ++r) {
      auto f = runCorrin(port, cookie, dataDir, {Feed{agent.get(), 1}, Feed{&micro, 1}}, events);
      for (std::size_t i = 0; i < 2; ++i) {
        stored[i].push_back(f.feeds[i].stored);
        delivered[i].push_back(f.feeds[i].delivered);
        dropped[i].push_back(f.feeds[i].dropped);
      }
      total.push_back(f.stored);
      double echoRate = echoRun();
      std::fprintf(stderr,
                   "dual run %d: stored gateway %.0f/s micro %.0f/s total %.0f/s; delivered %.0f/s %.0f/s; "
                   "dropped %.4f %.4f; echo %.0f/s\n",
                   r, f.feeds[0].stored, f.feeds[1].stored, f.stored, f.feeds[0].delivered,
                   f.feeds[1].delivered, f.feeds[0].dropped, f.feeds[1].dropped, echoRate);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      Result("dual_stored_per_s_" + nodes[i], Median(stored[i]));
      Result("dual_delivered_per_s_" + nodes[i], Median(delivered[i]));
      Result("dual_dropped_share_" + nodes[i], Median(dropped[i]));
    }
    Result("dual_stored_per_s_total", Median(total));
  }
  if (withEcho) Result("echo_per_s", Median(echoRates));
  return 0;
}
