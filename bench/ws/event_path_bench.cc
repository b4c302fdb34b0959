// The event path end to end over loopback WebSockets: one agent connection sends log events for
// one deployment; each is stored (the log file) and published to N browser streams. Reported: events
// stored per second and events delivered per second over all streams, and how many a stream lost
// because its 64-event queue was full.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "corrin/store/store.h"
#include "corrin/ws/hub.h"
#include "corrin/ws/testing/ws_test_support.h"

namespace kivo::ws {
namespace {

constexpr int kBatch = 1000;
constexpr const char* kToken = "bench";
constexpr const char* kDeployment = "bench0000000000d";
constexpr const char* kMarker = "bench000000marker";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_EventPath(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  kivo::testing::TempDir dir;
  auto opened = store::Store::Open(dir.Join("data"));
  if (!opened) die("store: " + opened.error().message());
  auto st = std::move(*opened);
  Hub hub;
  {
    testing::IoThreads threads(4);
    testing::FrontServer server(threads, {{"/ws/agent", hub.AgentWS(*st, kToken, nullptr, nullptr)},
                                          {"/ws/deployments/", hub.DeploymentWS(*st)}});
    std::vector<std::unique_ptr<testing::WsClient>> browsers;
    for (int i = 0; i < watchers; ++i) {
      std::string error;
      auto browser = testing::WsClient::Dial(server.port(), std::string("/ws/deployments/") + kDeployment, {}, &error);
      if (!browser) die("stream: " + error);
      browsers.push_back(std::move(browser));
    }
    if (!waitUntil([&] { return hub.Watchers(kDeployment) == static_cast<std::size_t>(watchers); },
                   std::chrono::seconds(10))) {
      die("streams did not subscribe");
    }
    std::string error;
    auto agent = testing::WsClient::Dial(server.port(), "/ws/agent?node=micro",
                                         {{"Authorization", std::string("Bearer ") + kToken}}, &error);
    if (!agent) die("agent: " + error);
    // The read loop handles frames in order, so the marker's arrival means the batch before it has
    // been stored and offered to every stream.
    auto marker = hub.Subscribe(kMarker, threads.io().get_executor());

    std::vector<std::string> batch;
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(protocol::EncodeEvent(
          protocol::Event{kDeployment, "log", "", "", "container output line " + std::to_string(i), "",
                          protocol::NowMillis()}));
    }
    batch.push_back(protocol::EncodeEvent(protocol::Event{kMarker, "progress", "", "mark", "ok", "", 0}));

    std::int64_t stored = 0;
    std::int64_t delivered = 0;
    for (auto _ : state) {
      std::vector<std::size_t> before;
      for (auto& b : browsers) before.push_back(b->Received());
      if (!agent->SendAll(batch)) die("agent write failed");
      if (!waitUntil([&] { return marker.Events().TryPop().has_value(); }, std::chrono::seconds(30))) {
        die("batch not processed");
      }
      stored += kBatch;
      // What the streams still hold in their queues arrives shortly; what they lost never comes,
      // so the wait ends once every event is in or nothing has moved for a while.
      auto arrived = [&] {
        std::size_t sum = 0;
        for (std::size_t i = 0; i < browsers.size(); ++i) sum += browsers[i]->Received() - before[i];
        return sum;
      };
      const std::size_t all = static_cast<std::size_t>(kBatch) * browsers.size();
      std::size_t last = arrived();
      auto moved = std::chrono::steady_clock::now();
      while (last < all && std::chrono::steady_clock::now() - moved < std::chrono::milliseconds(20)) {
        std::this_thread::yield();
        if (std::size_t now = arrived(); now != last) {
          last = now;
          moved = std::chrono::steady_clock::now();
        }
      }
      delivered += static_cast<std::int64_t>(arrived());
    }
    state.counters["stored/s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
    state.counters["delivered/s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["lost"] = benchmark::Counter(
        static_cast<double>(stored * watchers - delivered), benchmark::Counter::kAvgIterations);

    marker.Cancel();
    agent.reset();
    browsers.clear();
  }
}

BENCHMARK(BM_EventPath)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::ws

BENCHMARK_MAIN();
