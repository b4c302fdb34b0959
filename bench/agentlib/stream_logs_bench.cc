// StreamLogs throughput: container output from the fake engine (multiplexed frames, chunked HTTP
// over a Unix socket) through the demultiplexer into a deployment's event queue, drained by a
// forwarding thread as the agent does. Reports lines and bytes per second.

#include <thread>

#include <benchmark/benchmark.h>

#include "agentlib/deployer/deployer.h"
#include "agentlib/deployer/log_demux.h"
#include "agentlib/testing/fake_engine.h"
#include "base/testing/temp_dir.h"
#include "tessik/service.h"

namespace {

using kivo::deployer::EventQueue;
using kivo::testing::FakeEngine;

// A log of `lines` lines of `width` bytes each (newline included), one frame per line as the engine
// writes them, alternating standard output and standard error.
std::string makeLog(int lines, int width) {
  std::string log;
  std::string payload(static_cast<std::size_t>(width - 1), 'x');
  payload += '\n';
  for (int i = 0; i < lines; ++i) log += FakeEngine::Frame(i % 2 == 0 ? 1 : 2, payload);
  return log;
}

void BM_StreamLogsFromEngine(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  kivo::testing::TempDir dir;
  FakeEngine engine(dir.path());
  auto cli = *kivo::docker::Client::New(kivo::docker::Config{engine.Host(), "", false, ""});
  kivo::docker::ContainerConfig config;
  config.image = "alpine:3.20";
  if (!cli->ContainerCreate({}, config, {}, "kivo-bench")) {
    state.SkipWithError("create failed");
    return;
  }
  engine.AppendLogBytes("kivo-bench", makeLog(lines, width));
  // An exited container: every follower gets the whole log, then the end.
  engine.ExitContainer("kivo-bench");
  kivo::protocol::DeployRequest req;
  req.deploymentId = "bench";
  req.repository = "bench";
  req.branch = "main";
  auto deployer = kivo::tessik::NewGo(cli, req, dir.path());

  std::int64_t received = 0;
  for (auto _ : state) {
    EventQueue events(kivo::deployer::kEventQueueCapacity);
    std::thread forward([&] {
      while (events.PopBlocking()) ++received;
    });
    deployer->StreamLogs({}, events);
    events.Close();
    forward.join();
  }
  if (received != static_cast<std::int64_t>(state.iterations()) * lines) {
    state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * width);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamLogsFromEngine)->Args({20000, 80})->Args({2000, 1000})->UseRealTime()->Unit(benchmark::kMillisecond);

// The demultiplexer alone, fed in the 4096-byte reads StreamLogs makes.
void BM_LogDemux(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::string log = makeLog(10000, width);
  std::int64_t lines = 0;
  for (auto _ : state) {
    kivo::deployer::LogDemux demux([&](std::string line) {
      benchmark::DoNotOptimize(line.data());
      ++lines;
    });
    for (std::size_t at = 0; at < log.size(); at += 4096) {
      demux.Feed(std::string_view(log).substr(at, 4096));
    }
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(log.size()));
}
BENCHMARK(BM_LogDemux)->Arg(80)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
