// agent_path [--lines=200000] [--width=80] [--runs=5]
//
// Container output through the whole agent to corrin's socket: a running deployment of the agent
// (its pipeline against a local checkout, a stand-in `go`, the fake engine) follows its container's
// log; each round appends that many lines (one multiplexed frame each) and times until a bare
// WebSocket server standing in for corrin has read every one of them as an event frame, checking
// that none is missing and that they come in order. Beside it, in the same rounds: the same log
// bytes read raw from the engine's socket (a logs request on an exited container, 4096-byte reads,
// no parsing). Lines/s and the ratio, medians over the rounds.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "agentlib/agent/agent.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/testing/temp_dir.h"
#include "bench/load/load.h"
#include "protocol/protocol.h"
#include "tessik/service.h"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::FakeEngine;

std::string payload(std::int64_t i, int width) {
  std::string text = "l" + std::to_string(i) + " ";
  if (static_cast<int>(text.size()) < width - 1) text.append(static_cast<std::size_t>(width - 1) - text.size(), 'x');
  return text + "\n";
}

// corrin's socket, reduced to reading: sends one deploy, then counts log event frames and checks
// their sequence numbers ("l<n> ").
class Corrin {
 public:
  Corrin() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  int Port() const { return acceptor_.local_endpoint().port(); }

  void Serve(std::string deployFrame) {
    thread_ = std::thread([this, deployFrame] {
      tcp::socket socket(ioc_);
      acceptor_.accept(socket);
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      ws.text(true);
      ws.write(asio::buffer(deployFrame));
      beast::flat_buffer buffer;
      for (;;) {
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) return;
        auto data = buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        auto at = text.find("\"line\":\"l");
        if (text.find("\"kind\":\"log\"") != std::string_view::npos && at != std::string_view::npos) {
          std::int64_t n = std::strtoll(text.data() + at + 9, nullptr, 10);
          std::lock_guard lock(mu_);
          if (n != next_) outOfOrder_ = true;
          next_ = n + 1;
          ++lines_;
          if (lines_ >= want_) done_.notify_all();
        }
        buffer.consume(buffer.size());
      }
    });
  }
  // Waits until total log lines have come; false when one was missing or out of order.
  bool WaitFor(std::int64_t total) {
    std::unique_lock lock(mu_);
    want_ = total;
    if (!done_.wait_for(lock, std::chrono::seconds(120), [&] { return lines_ >= want_; })) Die("lines missing");
    return !outOfOrder_ && lines_ == total;
  }
  // Returns once the agent's connection has gone.
  void Join() { thread_.join(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_;
  std::int64_t lines_ = 0, next_ = 0, want_ = 0;
  bool outOfOrder_ = false;
};


}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  using namespace kivo;
  using namespace kivo::bench;
  namespace bj = boost::json;
  Args args(argc, argv);
  const std::int64_t lines = args.Int("lines", 200000);
  const int width = static_cast<int>(args.Int("width", 80));
  const int runs = static_cast<int>(args.Int("runs", 5));

  kivo::testing::TempDir dir;
  kivo::testing::GitFixture git(dir.Join("svc"));
  git.PushCommit("main", "go.mod", "module svc\n\ngo 1.19\n");
  // The build is not what is measured: a stand-in go that succeeds at once.
  std::string bin = dir.Join("bin");
  std::filesystem::create_directories(bin);
  kivo::testing::WriteFile(bin + "/go", "#!/bin/sh\nexit 0\n");
  ::chmod((bin + "/go").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (path ? path : "")).c_str(), 1);

  FakeEngine engine(dir.path());
  auto cli = docker::Client::New(docker::Config{engine.Host(), "", false, ""});
  if (!cli) Die("client: " + cli.error().message());

  Corrin corrin;
  bj::value data = protocol::ToJSON(protocol::DeployRequest{"0123456789abcdef", "", "svc", "main", 0, {}, "u", "p"});
  corrin.Serve(protocol::EncodeCommand("deploy", nullptr, &data));
  agent::AgentOptions options;
  options.program = "tessik";
  options.nodeID = "micro";
  options.address = "ws://127.0.0.1:" + std::to_string(corrin.Port()) + "/ws/agent?node=micro";
  options.repos = {{"svc", git.work()}};
  options.docker = *cli;
  auto a = agent::Agent::New(std::move(options), [](std::shared_ptr<docker::Client> docker, const agent::RepoTable&) {
    return std::make_unique<tessik::GoSpecifics>(std::move(docker));
  });
  if (!a) Die("agent: " + a.error().message());
  std::thread runner([&] { (*a)->Run(); });
  for (int i = 0; i < 3000 && engine.OpenLogStreams() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (engine.OpenLogStreams() == 0) Die("the deployment never followed its container");

  // The raw reference: the same bytes from an exited container's log.
  std::string round;
  for (std::int64_t i = 0; i < lines; ++i) round += FakeEngine::Frame(1 + i % 2, payload(i, width));
  docker::ContainerConfig config;
  config.image = "alpine:3.20";
  if (!(*cli)->ContainerCreate({}, config, {}, "kivo-raw")) Die("create failed");
  engine.AppendLogBytes("kivo-raw", round);
  engine.ExitContainer("kivo-raw");
  auto version = (*cli)->APIVersion({});
  if (!version) Die("version");
  const std::string rawPath = "/v" + *version + "/containers/kivo-raw/logs?follow=1&stdout=1&stderr=1";

  std::vector<double> agentTimes, rawTimes;
  std::int64_t total = 0;
  for (int r = 0; r <= runs; ++r) {
    // Each round's lines continue the numbering of the last.
    std::string framed;
    for (std::int64_t i = 0; i < lines; ++i) framed += FakeEngine::Frame(1 + i % 2, payload(total + i, width));
    auto start = Clock::now();
    engine.AppendLogBytes("kivo-svc", framed);
    total += lines;
    if (!corrin.WaitFor(total)) Die("a line was lost or out of order");
    double agentTime = Seconds(Clock::now() - start);
    double rawTime = RawEngineRead(engine.SocketPath(), rawPath, round.size());
    if (r == 0) continue;  // warm-up
    agentTimes.push_back(agentTime);
    rawTimes.push_back(rawTime);
  }
  Result("agent_path_lines_per_s", static_cast<double>(lines) / Median(agentTimes));
  Result("agent_path_raw_lines_per_s", static_cast<double>(lines) / Median(rawTimes));
  Result("agent_path_lost", 0);
  (*a)->Stop();
  runner.join();
  a->reset();
  corrin.Join();
  return 0;
}
