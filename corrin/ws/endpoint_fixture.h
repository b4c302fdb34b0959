#pragma once

// Test fixture: a real Store in a TempDir, its store writer, an agent link and an event log, and
// both endpoints served on 127.0.0.1 behind a small front that routes as corrin's server does.
// "/ws/agent" takes the token kToken; "/ws/agent-untokened" is an agent endpoint configured
// without a token; "/ws/agent-pernode" admits each node of kPerNode with its own token;
// "/ws/agent-quick" pings and closes after kQuickIdle of silence.

#include <chrono>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/store/event_writer.h"
#include "corrin/store/store.h"
#include "corrin/ws/agent_link.h"
#include "corrin/ws/endpoints.h"
#include "corrin/ws/event_log.h"
#include "corrin/ws/testing/ws_test_support.h"

namespace kivo::ws {

class EndpointTest : public ::testing::Test {
 public:
  static constexpr const char* kToken = "s3cret";
  static constexpr std::chrono::milliseconds kQuickIdle{400};

 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir.Join("data"));
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    writer = std::make_unique<store::EventWriter>(
        *st, [this](std::span<const store::StoredEvent> batch) { events.Append(batch); });
    AgentAuth perNode{.perNode = {{"gateway", "g-secret"}, {"micro", "m-secret"}}};
    server = std::make_unique<testing::FrontServer>(
        threads, std::map<std::string, http::StreamHandler>{
                     {"/ws/agent", AgentEndpoint(agents, *writer, {.token = kToken})},
                     {"/ws/agent-untokened", AgentEndpoint(agents, *writer, {})},
                     {"/ws/agent-pernode", AgentEndpoint(agents, *writer, perNode)},
                     {"/ws/agent-quick", AgentEndpoint(agents, *writer, {.token = kToken},
                                                       Timeouts{std::chrono::seconds(5), kQuickIdle})},
                     {"/ws/deployments/", DeploymentEndpoint(events, *st)},
                 });
  }

  void TearDown() override { server.reset(); }

  // An agent connection for node, once the link has filed it.
  std::unique_ptr<testing::WsClient> dialAgent(const std::string& node) {
    std::string error;
    auto client = testing::WsClient::Dial(server->port(), "/ws/agent?node=" + node,
                                          {{"Authorization", std::string("Bearer ") + kToken}},
                                          &error);
    EXPECT_TRUE(client) << error;
    EXPECT_TRUE(kivo::testing::WaitFor([&] { return connected(node); }));
    return client;
  }

  std::unique_ptr<testing::WsClient> dialStream(const std::string& deploymentId) {
    std::string error;
    auto client = testing::WsClient::Dial(server->port(), "/ws/deployments/" + deploymentId, {},
                                          &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  // Records events through the store writer, as an agent's reader does, and waits until they are
  // stored and published.
  void record(const std::vector<protocol::Event>& list) {
    const auto target = writer->stats().stored.load() + list.size();
    auto done = threads.Start([](store::EventWriter& w,
                                 std::vector<protocol::Event> list) -> boost::asio::awaitable<void> {
      for (auto& event : list) {
        // A named record: g++ 12 mishandles an aggregate temporary passed by value to a coroutine.
        store::StoredEvent item{event, protocol::EncodeEvent(event), {}};
        co_await w.Submit(std::move(item));
      }
    }(*writer, list));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    done.get();
    ASSERT_TRUE(kivo::testing::WaitFor([&] { return writer->stats().stored.load() >= target; }));
  }

  // The events a watcher has been given once n have arrived (only live ones).
  std::vector<protocol::Event> take(EventLog::Watch& watch, std::size_t n) {
    std::vector<protocol::Event> got;
    EXPECT_TRUE(kivo::testing::WaitFor([&] {
      auto step = watch.Take(1024);
      for (const auto& logged : step.events) {
        auto frame = protocol::DecodeAgentFrame(logged->frame);
        if (frame) {
          if (auto event = protocol::EventFromFrame(*frame)) got.push_back(std::move(*event));
        }
      }
      return got.size() >= n;
    })) << "got " << got.size() << " of " << n;
    return got;
  }

  bool connected(const std::string& node) const { return agents.Connected(node); }
  bool noneConnected() const { return agents.Nodes().empty(); }
  std::uint64_t connects() const {
    std::uint64_t total = 0;
    for (const auto& count : agents.NodeCounts()) total += count.connects;
    return total;
  }

  kivo::testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  AgentLink agents;
  EventLog events;
  std::unique_ptr<store::EventWriter> writer;
  testing::IoThreads threads;
  std::unique_ptr<testing::FrontServer> server;
};

}  // namespace kivo::ws
