// event_path --port=P --token=T --data=DIR [--cookie=C] [--relay=R] [--mode=watchers|dual|both]
//            [--watchers=1,10,100] [--events=200000] [--runs=5]
// event_path relay --port=R
//
// watchers: a load agent (node "gateway", which also answers the login's probe, unless a session
// is given; then "bench") sends log events for one deployment as fast as corrin's agent socket
// takes them, while N browsers watch /ws/deployments/<id>. Per run: events stored per second (until
// the log file has its full size), events delivered per second to each browser (median over the
// browsers), and the share of events the browsers did not get.
// dual: two load agents, each on a connection of its own, send log events for a deployment of
// their own at full speed at the same time, with one browser watching each deployment. Per run:
// stored per second for each agent and for both together, delivered per second and the share
// dropped for each browser. They stand for the gateway and the micro agent; with a session given
// they take node ids of their own ("bench", "bench-micro"), since corrin would otherwise replace
// the connections of the real agents that hold "gateway" and "micro", and those would take them
// back in turn.
// The reference, run after each of corrin's runs with the same clients: the bare relay of
// relay.h, started beforehand as `event_path relay` on corrin's cores and given by --relay: events
// delivered per second to each browser, and the share dropped. Medians over the runs.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/ids.h"
#include "bench/events/relay.h"
#include "bench/load/load.h"
#include "protocol/protocol.h"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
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

// Where a run's agents send and its browsers watch: corrin, or the relay, which stores nothing.
struct Server {
  std::string prefix;  // of its figures' names
  unsigned short port = 0;
  std::string cookie;
  std::string dataDir;  // where corrin keeps the logs; empty for the relay
  std::unique_ptr<LoadAgent> agent;
  std::unique_ptr<LoadAgent> micro;  // the dual run's second agent

  bool Stores() const { return !dataDir.empty(); }
  std::string Label() const { return Stores() ? "corrin" : "relay"; }
};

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
// feeds' browsers watch. Dies, saying why, when a send fails or stalls, or the events are not
// stored within two minutes.
RunFigures runFeeds(const Server& server, const std::vector<Feed>& feeds, std::int64_t events) {
  struct State {
    std::string id;
    std::string logPath;
    std::vector<std::size_t> browsers;  // indexes into the readers
    Clock::time_point stored{};
  };
  const bool stores = server.Stores();
  int watchers = 0;
  for (const auto& feed : feeds) watchers += feed.watchers;
  Readers browsers(std::min(watchers, 8));
  std::vector<State> states;
  for (const auto& feed : feeds) {
    State st;
    st.id = base::RandomHex(8);
    st.logPath = server.dataDir + "/logs/" + st.id + ".log";
    for (int i = 0; i < feed.watchers; ++i) {
      auto ws = DialSync(browsers.NewStrand(), server.port, "/ws/deployments/" + st.id,
                         {{"Cookie", "kivo_session=" + server.cookie}});
      if (!ws) Die(server.Label() + " browser: dial failed");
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
      if (warm[f] > 100) Die(server.Label() + ": browsers did not subscribe");
      if (!feeds[f].agent->SendRaw(eventBatches(states[f].id, warm[f], 1)[0])) {
        Die(server.Label() + ": agent write failed");
      }
      ++warm[f];
      waitFor(allSeen, std::chrono::milliseconds(50));
    }
    if (stores &&
        !waitFor([&] { return fileSize(states[f].logPath) == warm[f] * kEntryBytes; }, std::chrono::seconds(10))) {
      Die(server.Label() + ": warm-up events not stored");
    }
  }
  std::vector<std::int64_t> base;
  for (std::size_t i = 0; i < browsers.size(); ++i) base.push_back(browsers.Count(i));

  std::vector<std::vector<std::string>> batches;
  for (std::size_t f = 0; f < feeds.size(); ++f) batches.push_back(eventBatches(states[f].id, warm[f], events));
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> sent{0};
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
      ++sent;
    });
  }
  // The relay has no file to watch: its events are in once the agents have sent them all.
  auto until = Clock::now() + std::chrono::seconds(120);
  std::size_t done = 0;
  while (done < feeds.size() && !failed && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (std::size_t f = 0; f < feeds.size(); ++f) {
      if (states[f].stored != Clock::time_point{}) continue;
      if (stores ? fileSize(states[f].logPath) >= (warm[f] + events) * kEntryBytes : sent == feeds.size()) {
        states[f].stored = Clock::now();
        ++done;
      }
    }
  }
  // Senders end within LoadAgent::kSendLimit of a stall; a run past its time is not waited for.
  if (done < feeds.size() && !failed) Die(server.Label() + ": events not stored within 120 s");
  for (auto& t : senders) t.join();
  if (failed) Die(server.Label() + ": agent write failed");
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

// Medians of each figure over the runs, printed under their names at the end.
class Figures {
 public:
  void Add(const std::string& name, double value) { values_[name].push_back(value); }
  void Print() const {
    for (const auto& [name, values] : values_) Result(name, Median(values));
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo::bench;
  Args args(argc, argv);
  auto port = static_cast<unsigned short>(args.Int("port", 8080));
  if (argc > 1 && std::string_view(argv[1]) == "relay") RunRelay(port);
  const std::string dataDir = args.Str("data");
  const std::int64_t events = args.Int("events", 200000);
  const int runs = static_cast<int>(args.Int("runs", 5));
  const std::string mode = args.Str("mode", "watchers");
  const bool withWatchers = mode == "watchers" || mode == "both";
  const bool withDual = mode == "dual" || mode == "both";
  if (!withWatchers && !withDual) Die("mode: watchers, dual or both");
  if (dataDir.empty()) Die("--data: corrin's data directory");
  // With a session given, the load agents take node ids of their own and leave "gateway" and
  // "micro" to the agents connected to corrin already; on its own, the bench is the gateway that
  // answers its login's probe.
  std::string cookie = args.Str("cookie");
  const bool ownLogin = cookie.empty();
  const std::string token = args.Str("token");
  const std::string gatewayNode = ownLogin ? "gateway" : "bench";
  const std::string microNode = ownLogin ? "micro" : "bench-micro";

  std::vector<Server> servers;
  servers.reserve(2);
  auto connect = [&](Server& s) {
    s.agent = std::make_unique<LoadAgent>(s.port, token, gatewayNode);
    if (withDual) s.micro = std::make_unique<LoadAgent>(s.port, token, microNode);
  };
  auto& corrin = servers.emplace_back(Server{"", port, {}, dataDir, nullptr, nullptr});
  connect(corrin);
  corrin.cookie = ownLogin ? Login(port) : cookie;
  if (auto relayPort = args.Int("relay", 0); relayPort > 0) {
    auto& relay = servers.emplace_back(Server{"relay_", static_cast<unsigned short>(relayPort), {}, {}, nullptr, nullptr});
    connect(relay);
  }

  Figures figures;
  if (withWatchers) {
    for (auto count : IntList(args.Str("watchers", "1,10,100"))) {
      const int watchers = static_cast<int>(count);
      const std::string w = std::to_string(watchers);
      // Fewer events where many browsers share the machine, so a run stays a few seconds long.
      const std::int64_t n = watchers >= 100 ? events / 20 : events;
      for (int r = 0; r < runs; ++r) {
        for (const auto& s : servers) {
          auto f = runFeeds(s, {Feed{s.agent.get(), watchers}}, n).feeds[0];
          if (s.Stores()) figures.Add(s.prefix + "events_stored_per_s_w" + w, f.stored);
          figures.Add(s.prefix + "events_delivered_per_s_w" + w, f.delivered);
          figures.Add(s.prefix + "events_dropped_share_w" + w, f.dropped);
          std::fprintf(stderr, "%-6s watchers %d run %d: %s %.0f/s delivered %.0f/s dropped %.4f\n",
                       s.Label().c_str(), watchers, r, s.Stores() ? "stored" : "sent",
                       f.stored, f.delivered, f.dropped);
        }
      }
    }
  }

  if (withDual) {
    const std::vector<std::string> roles = {"gateway", "micro"};
    for (int r = 0; r < runs; ++r) {
      for (const auto& s : servers) {
        auto f = runFeeds(s, {Feed{s.agent.get(), 1}, Feed{s.micro.get(), 1}}, events);
        double delivered = 0;
        for (std::size_t i = 0; i < 2; ++i) {
          if (s.Stores()) figures.Add(s.prefix + "dual_stored_per_s_" + roles[i], f.feeds[i].stored);
          figures.Add(s.prefix + "dual_delivered_per_s_" + roles[i], f.feeds[i].delivered);
          figures.Add(s.prefix + "dual_dropped_share_" + roles[i], f.feeds[i].dropped);
          delivered += f.feeds[i].delivered;
        }
        if (s.Stores()) figures.Add(s.prefix + "dual_stored_per_s_total", f.stored);
        figures.Add(s.prefix + "dual_delivered_per_s_total", delivered);
        std::fprintf(stderr,
                     "%-6s dual run %d: %s %.0f/s %.0f/s total %.0f/s; delivered %.0f/s %.0f/s; dropped %.4f %.4f\n",
                     s.Label().c_str(), r, s.Stores() ? "stored" : "sent", f.feeds[0].stored, f.feeds[1].stored,
                     f.stored, f.feeds[0].delivered, f.feeds[1].delivered, f.feeds[0].dropped, f.feeds[1].dropped);
      }
    }
  }
  figures.Print();
  return 0;
}
