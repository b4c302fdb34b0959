#pragma once

// Test support for the route handlers: a corrin Server over a real store in a TempDir and a real
// agent link, served by the real HTTP server on 127.0.0.1 (port 0), an HTTP client, and fake agents:
// real WebSocket clients that dial /ws/agent and answer commands from a script or stay silent.
// Loopback only; every wait is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/testing/temp_dir.h"
#include "corrin/api/http_server.h"
#include "corrin/api/server.h"
#include "corrin/store/store.h"
#include "corrin/store/event_writer.h"
#include "corrin/ws/agent_link.h"
#include "corrin/ws/event_log.h"
#include "protocol/protocol.h"

namespace kivo::api::testing {

inline constexpr const char* kAgentToken = "agent-secret";
inline constexpr std::chrono::seconds kWaitLimit{10};

// An agent's answer to one command: the reply frame's text, or nullopt to send nothing.
using Script = std::function<std::optional<std::string>(const protocol::Command& command)>;

// Reply frames as the agents write them.
std::string ReplyOK(const protocol::Command& command, const boost::json::value& data);
std::string ReplyFail(const protocol::Command& command, const std::string& error);
// A script that never answers.
Script Silent();
// A script that accepts every probe and answers nothing else.
Script AcceptProbes();

// A sandbox service entry.
store::SandboxService Service(std::string repo, std::string envId = "", int hostPort = 0,
                              std::string branch = "");

// A WebSocket client on a thread of its own, connected as an agent of one node. Commands it
// receives are recorded and answered by its script; Send adds frames of its own (events, late
// replies). One writer serves both, so frames never interleave.
class FakeAgent {
 public:
  // Dials ws://127.0.0.1:port/ws/agent?node=<node> with the agent token; nullptr when the
  // handshake fails.
  static std::unique_ptr<FakeAgent> Dial(unsigned short port, const std::string& node, Script script);
  ~FakeAgent();  // drops the connection and joins the thread
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  void Send(std::string frame);
  std::vector<protocol::Command> Commands() const;
  // The text of each command received, in order.
  std::vector<std::string> Frames() const;
  // The commands received so far with op.
  std::vector<protocol::Command> Commands(const std::string& op) const;
  // Waits until n commands have arrived.
  ::testing::AssertionResult WaitCommands(std::size_t n) const;

  struct Impl;

 private:
  explicit FakeAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Response {
  int status = 0;
  std::string body;
  std::string contentType;
  std::vector<std::string> setCookies;
};

// One row of a table of requests and their exact answers.
struct RequestCase {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* response;
};
std::string CaseName(const ::testing::TestParamInfo<RequestCase>& info);

// A request and the status it must get.
struct Exchange {
  std::string method;
  std::string target;
  std::string body;
  int status;
};

// The time limits of the Server's agent calls under test.
struct Limits {
  std::chrono::steady_clock::duration probe = std::chrono::seconds(10);
  std::chrono::steady_clock::duration query = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pushReply{};
};

// A running corrin: store, hub, server and HTTP listener. Tests log in with Login() and then send
// requests with the session cookie.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : HandlerTest(Limits{}) {}
  explicit HandlerTest(Limits limits);
  ~HandlerTest() override;

  // One request on a connection of its own. Without cookie the session cookie of Login() is sent,
  // if any; a given cookie is sent as the Cookie header (none when empty).
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              std::optional<std::string> cookie = std::nullopt);
  // Runs the handler the route table picks for the request directly, with ctx as the request's
  // context (one already cancelled stands for a client that went away), and returns its answer.
  Response Invoke(const std::string& method, const std::string& target, const std::string& body,
                  std::shared_ptr<base::Context> ctx);
  // Sends a request and drops the connection without reading the answer.
  void SendAndLeave(const std::string& method, const std::string& target, const std::string& body);

  // Sends the case's request (with the session cookie) and expects its status and answer.
  void ExpectAnswer(const RequestCase& c);
  // Sends each request and expects its status and the body response.
  void ExpectAnswers(const std::vector<Exchange>& exchanges, const std::string& response);

  // Connects an agent and waits until the server counts it connected.
  FakeAgent& Connect(const std::string& node, Script script);
  // The agent connected for node.
  FakeAgent& Agent(const std::string& node);
  // Drops the agent of node and waits until the server counts it gone.
  void Disconnect(const std::string& node);
  // Logs in through the gateway agent (connecting one with AcceptProbes if none is there) and
  // keeps the session cookie for Do.
  void Login();

  // A sandbox created through the store, and an environment.
  store::Sandbox MakeSandbox(const std::string& name, std::vector<store::SandboxService> services);
  std::string MakeEnvironment(const std::string& name, std::map<std::string, std::string> values);

  // Files a send queue for node that is already full and that no connection drains, and marks
  // node connected: every frame offered to it is refused, as for a stuck agent.
  void JamAgent(const std::string& node);

  kivo::testing::TempDir dir_;
  // The store's clock: every reading is one millisecond later than the one before.
  std::atomic<std::int64_t> clock_{1'700'000'000'000};
  std::unique_ptr<store::Store> st_;
  ws::AgentLink hub_;  // the connected agents
  ws::EventLog events_;
  std::unique_ptr<store::EventWriter> writer_;
  std::unique_ptr<Server> server_;
  std::string cookie_;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  RootHandler root_;
  std::unique_ptr<HttpServer> http_;
  std::vector<std::thread> threads_;
  std::map<std::string, std::unique_ptr<FakeAgent>> agents_;
  std::vector<ws::AgentLink::Registration> jammed_;
};

// The JSON body of a response (null when it does not parse).
boost::json::value JSONBody(const Response& res);

}  // namespace kivo::api::testing
