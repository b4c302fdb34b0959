#pragma once

// Test fixture: a real Store in a TempDir, a Hub, and both endpoints served on 127.0.0.1 behind a
// small front that routes as corrin's server does. "/ws/agent" takes the token kToken;
// "/ws/agent-untokened" is an agent endpoint configured without a token. The registry the
// connect and disconnect notifications keep is a plain set the test can read.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/store/store.h"
#include "corrin/ws/hub.h"
#include "corrin/ws/testing/ws_test_support.h"

namespace kivo::ws {

class EndpointTest : public ::testing::Test {
 public:
  static constexpr const char* kToken = "s3cret";

 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir.Join("data"));
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    auto onConnect = [this](const std::string& node) {
      std::lock_guard lock(mu);
      registry.insert(node);
      ++connects;
    };
    auto onDisconnect = [this](const std::string& node) {
      std::lock_guard lock(mu);
      registry.erase(node);
      ++disconnects;
    };
    server = std::make_unique<testing::FrontServer>(
        threads, std::map<std::string, StreamHandler>{
                     {"/ws/agent", hub.AgentWS(*st, kToken, onConnect, onDisconnect)},
                     {"/ws/agent-untokened", hub.AgentWS(*st, "", onConnect, onDisconnect)},
                     {"/ws/deployments/", hub.DeploymentWS(*st)},
                 });
  }

  // An agent connection for node, once the hub has filed it.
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

  bool connected(const std::string& node) {
    std::lock_guard lock(mu);
    return registry.contains(node);
  }
  bool noneConnected() {
    std::lock_guard lock(mu);
    return registry.empty();
  }

  kivo::testing::TempDir dir;
  std::unique_ptr<store::Store> st;
  Hub hub;
  std::mutex mu;  // guards registry
  std::set<std::string> registry;
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  testing::IoThreads threads;
  std::unique_ptr<testing::FrontServer> server;
};

}  // namespace kivo::ws
