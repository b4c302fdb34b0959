// demux_rate [--lines=200000] [--width=80] [--runs=7]
//
// A container log of that many lines (one multiplexed frame per line, standard output and error
// alternating) held by the fake engine for an exited container, so every follower gets it whole
// and then the end. Measured in turns on the same engine socket: StreamLogs from the engine into a
// deployment's event queue drained by a forwarding thread, as the agent runs it; the engine
// client's log stream read in 4096-byte pieces (StreamLogs' read size) without demultiplexing;
// and the same logs request answered on a plain Unix socket read in 4096-byte pieces without any
// parsing. MB/s and lines/s, medians over the runs.

#include <unistd.h>

#include <thread>

#include "agentlib/deployer/deployer.h"
#include "agentlib/testing/fake_engine.h"
#include "base/testing/temp_dir.h"
#include "bench/load/load.h"
#include "tessik/service.h"

namespace kivo::bench {
namespace {

using testing::FakeEngine;

std::string makeLog(std::int64_t lines, int width) {
  std::string log;
  std::string payload(static_cast<std::size_t>(width - 1), 'x');
  payload += '\n';
  for (std::int64_t i = 0; i < lines; ++i) log += FakeEngine::Frame(i % 2 == 0 ? 1 : 2, payload);
  return log;
}


}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo;
  using namespace kivo::bench;
  Args args(argc, argv);
  const std::int64_t lines = args.Int("lines", 200000);
  const int width = static_cast<int>(args.Int("width", 80));
  const int runs = static_cast<int>(args.Int("runs", 7));

  kivo::testing::TempDir dir;
  FakeEngine engine(dir.path());
  auto cli = docker::Client::New(docker::Config{engine.Host(), "", false, ""});
  if (!cli) Die("client: " + cli.error().message());
  docker::ContainerConfig config;
  config.image = "alpine:3.20";
  if (!(*cli)->ContainerCreate({}, config, {}, "kivo-bench")) Die("create failed");
  const std::string log = makeLog(lines, width);
  engine.AppendLogBytes("kivo-bench", log);
  engine.ExitContainer("kivo-bench");
  auto version = (*cli)->APIVersion({});
  if (!version) Die("version: " + version.error().message());
  const std::string logsPath = "/v" + *version + "/containers/kivo-bench/logs?follow=1&stdout=1&stderr=1";
  // A deployment id of the form corrin makes (16 hex digits): each event carries its own copy.
  protocol::DeployRequest req;
  req.deploymentId = "0123456789abcdef";
  req.repository = "bench";
  req.branch = "main";
  auto deployer = tessik::NewGo(*cli, req, dir.path());

  auto demuxed = [&] {
    std::int64_t received = 0;
    auto start = Clock::now();
    deployer::EventQueue events(deployer::kEventQueueCapacity);
    std::thread forward([&] {
      while (events.PopBlocking()) ++received;
    });
    deployer->StreamLogs({}, events);
    events.Close();
    forward.join();
    if (received != lines) Die("StreamLogs lost lines");
    return Seconds(Clock::now() - start);
  };
  auto clientRead = [&] {
    auto start = Clock::now();
    auto stream = (*cli)->ContainerLogs({}, "kivo-bench", docker::LogsOptions{});
    if (!stream) Die("logs: " + stream.error().message());
    char buf[4096];
    std::size_t got = 0;
    for (;;) {
      auto n = (*stream)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got != log.size()) Die("client read: short answer");
    return Seconds(Clock::now() - start);
  };
  demuxed();
  clientRead();
  RawEngineRead(engine.SocketPath(), logsPath, log.size());
  std::vector<double> demux, client, raw;
  for (int r = 0; r < runs; ++r) {
    demux.push_back(demuxed());
    client.push_back(clientRead());
    raw.push_back(RawEngineRead(engine.SocketPath(), logsPath, log.size()));
  }
  const double mb = static_cast<double>(log.size()) / (1 << 20);
  Result("demux_mb_per_s", mb / Median(demux));
  Result("demux_lines_per_s", static_cast<double>(lines) / Median(demux));
  Result("client_mb_per_s", mb / Median(client));
  Result("raw_mb_per_s", mb / Median(raw));
  Result("raw_lines_per_s", static_cast<double>(lines) / Median(raw));
  return 0;
}
