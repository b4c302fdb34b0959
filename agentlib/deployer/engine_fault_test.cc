// A deployment against an engine that misbehaves in each operation the deployment uses: an error
// status, a connection closed with no answer or cut mid-answer, and an answer that never comes.
// Every case ends. A refusal or a broken connection fails the "start container" stage with a text
// that names the step, except where the pipeline ignores the operation's result (the removal
// before the create) or the log stream, which just ends. A stall holds the deployment until the
// agent stops it (Stop, then the cancel), and meanwhile another deployment goes through the same
// engine. The binary's hermetic environment is registered in deployer_test.cc.

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agentlib/deployer/deployer.h"
#include "agentlib/deployer/deployer_fixture.h"
#include "agentlib/testing/fake_engine.h"
#include "agentlib/testing/git_fixture.h"
#include "base/testing/temp_dir.h"

namespace kivo::deployer {
namespace {

using kivo::testing::FakeEngine;
using kivo::testing::GitFixture;
using kivo::testing::TempDir;
using kivo::testing::WaitFor;
using Fault = FakeEngine::Fault;
using namespace std::chrono_literals;

struct FaultCase {
  const char* name;
  const char* op;              // the engine operation that misbehaves
  std::optional<Fault> fault;  // how; none: a 500 answer
  int times;                   // requests of op that misbehave; -1: all of them
  const char* state;        // what Run returns
  std::string failure;      // the FAILED stage's line ("{id}": the container's); empty when Run succeeds
  bool endsAlone;           // the deployment ends without a stop
  std::vector<std::string> lines;  // the log events
  std::string stopError;    // Stop's error; empty when the removal succeeds
};

// Pops the deployment's events on a thread of its own, as the agent's forwarder does.
class Collector {
 public:
  explicit Collector(EventQueue& events)
      : thread_([this, &events] {
          while (auto e = events.PopBlocking()) {
            std::lock_guard lock(mu_);
            got_.push_back(std::move(*e));
          }
        }) {}
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<protocol::Event> Events() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.kind == protocol::kKindLog) out.push_back(e.line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<protocol::Event> got_;
  std::jthread thread_;
};

// Runs at scope exit: whatever failed, a stalled deployment is cancelled and a blocked put released,
// so the threads below can be joined.
struct Release {
  std::stop_source& cancel;
  EventQueue& events;
  ~Release() {
    cancel.request_stop();
    events.Close();
  }
};

class EngineFaults : public ::testing::TestWithParam<FaultCase> {
 protected:
  std::unique_ptr<Deployer> phpDeployer(const GitFixture& repo, const std::string& id,
                                        const std::string& repository) {
    return NewPHP(cli_, id, repository, repo.work(), "main", 0, {}, "alice", "pw", nullptr);
  }

  TempDir tmp_;
  GitFixture repo_{tmp_.Join("gateway")};
  GitFixture otherRepo_{tmp_.Join("other")};
  FakeEngine engine_{tmp_.path()};
  std::shared_ptr<docker::Client> cli_ = *docker::Client::New(docker::Config{engine_.Host(), "", false, ""});
};

TEST_P(EngineFaults, EndTheDeploymentAndNameTheStep) {
  const FaultCase& c = GetParam();
  const bool stall = c.fault == Fault::kStall || c.fault == Fault::kStallMidBody;
  if (c.fault) {
    engine_.InjectFault(c.op, *c.fault, c.times);
  } else {
    engine_.FailOperation(c.op, 500, "engine trouble", c.times);
  }
  auto d = phpDeployer(repo_, "dep-a", "api-gateway");
  EventQueue events(kEventQueueCapacity);
  Collector collected(events);
  std::stop_source cancel;
  std::string state;
  std::atomic<bool> ended = false;
  std::jthread run([&] {
    state = d->Run(cancel.get_token(), events);
    if (state == protocol::kStateRunning) {
      // The output so far: all that a log stream cut short still carries.
      engine_.AppendLog("kivo-api-gateway", 1, "one\ntwo\n");
      d->StreamLogs(cancel.get_token(), events);
    }
    ended = true;
  });
  Release release{cancel, events};

  if (stall) {
    ASSERT_TRUE(WaitFor([&] { return engine_.StalledRequests() == 1; }, 20s));
    engine_.AppendLog("kivo-api-gateway", 2, "after the stall\n");
    if (c.times > 0) {  // the engine answers the next requests: another deployment gets through
      EventQueue otherEvents(kEventQueueCapacity);
      EXPECT_EQ(phpDeployer(otherRepo_, "dep-b", "other")->Run({}, otherEvents), protocol::kStateRunning);
    }
    EXPECT_FALSE(ended.load());
  } else if (c.endsAlone) {
    ASSERT_TRUE(WaitFor([&] { return ended.load(); }, 20s));
  } else {
    ASSERT_TRUE(WaitFor([&] { return engine_.OpenLogStreams() == 1; }, 20s));
  }
  ASSERT_TRUE(WaitFor([&] { return collected.Lines().size() == c.lines.size(); }, 20s));
  const std::string containerID = d->containerID();
  // The agent's stop: the removal, then the cancel.
  auto stopped = d->Stop({}, 500ms);
  cancel.request_stop();
  ASSERT_TRUE(WaitFor([&] { return ended.load(); }, 20s));
  run.join();
  events.Close();
  collected.Join();

  EXPECT_EQ(state, c.state);
  auto got = collected.Events();
  std::vector<protocol::Event> statuses;
  for (const auto& e : got) {
    if (e.kind == protocol::kKindStatus) statuses.push_back(e);
  }
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].state, c.state);
  if (std::string(c.state) == protocol::kStateFailed) {
    ASSERT_GE(got.size(), 2u);
    const auto& failed = got[got.size() - 2];
    EXPECT_EQ(failed.state, protocol::kStateFailed);
    EXPECT_EQ(failed.stage, kStageStartContainer);
    std::string want = c.failure;
    if (auto at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, containerID);
    EXPECT_EQ(failed.line, want);
  }
  EXPECT_EQ(collected.Lines(), c.lines);
  std::string wantStop = c.stopError;
  if (auto at = wantStop.find("{id}"); at != std::string::npos) wantStop.replace(at, 4, containerID);
  EXPECT_EQ(stopped ? std::string() : stopped.error().message(), wantStop);
  if (c.stopError.empty()) {
    EXPECT_FALSE(engine_.Container("kivo-api-gateway").has_value());
  }
}

// The requests as the client words them in its errors.
const std::string kPing = "GET \"http://api.moby.localhost/_ping\"";
const std::string kCreate = "POST \"http://api.moby.localhost/v1.51/containers/create?name=kivo-api-gateway\"";
const std::string kStart = "POST \"http://api.moby.localhost/v1.51/containers/{id}/start\"";
// Stop removes the container it found by its label, by id.
const std::string kRemove = "DELETE \"http://api.moby.localhost/v1.51/containers/{id}?force=1\"";
const std::string kDuring = "error during connect: ";

const std::string kPing500 =
    "request returned 500 Internal Server Error for API route and version "
    "http://api.moby.localhost/_ping, check if the server supports the requested API version";
// Stop finds no container of the deployment when none was made: nothing to remove, no failure.
const std::string kNoContainer = "";
const std::string kStopGaveUp = "container remove: no answer from the engine within 500 ms";
const std::vector<std::string> kBoth = {"one", "two"};

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFaults,
    ::testing::Values(
        // The version negotiation: every later request of the deployment pings again.
        FaultCase{"ping_500", "ping", std::nullopt, -1, "FAILED", "container create: " + kPing500,
                  true, {}, "container list: " + kPing500},
        FaultCase{"ping_reset", "ping", Fault::kReset, -1, "FAILED",
                  "container create: " + kDuring + kPing + ": EOF", true, {},
                  "container list: " + kDuring + kPing + ": EOF"},
        FaultCase{"ping_reset_mid_body", "ping", Fault::kResetMidBody, -1, "FAILED",
                  "container create: " + kDuring + kPing + ": unexpected EOF", true, {},
                  "container list: " + kDuring + kPing + ": unexpected EOF"},
        FaultCase{"ping_stall", "ping", Fault::kStall, 1, "FAILED", "container create: context canceled",
                  false, {}, kNoContainer},
        FaultCase{"ping_stall_mid_body", "ping", Fault::kStallMidBody, 1, "FAILED",
                  "container create: context canceled", false, {}, kNoContainer},
        FaultCase{"ping_stall_always", "ping", Fault::kStall, -1, "FAILED",
                  "container create: context canceled", false, {}, kStopGaveUp},
        // The removal before the create: its result is ignored, so the deployment runs; Stop's own
        // removal reports the fault, and the cancel still ends the log stream.
        FaultCase{"remove_500", "remove", std::nullopt, -1, "RUNNING", "", false, kBoth,
                  "container remove: Error response from daemon: engine trouble"},
        FaultCase{"remove_reset", "remove", Fault::kReset, -1, "RUNNING", "", false, kBoth,
                  "container remove: " + kDuring + kRemove + ": EOF"},
        FaultCase{"remove_reset_mid_body", "remove", Fault::kResetMidBody, -1, "RUNNING", "", false, kBoth,
                  "container remove: " + kDuring + kRemove + ": unexpected EOF"},
        FaultCase{"remove_stall", "remove", Fault::kStall, 1, "FAILED", "container create: context canceled",
                  false, {}, kNoContainer},
        FaultCase{"remove_stall_mid_body", "remove", Fault::kStallMidBody, 1, "FAILED",
                  "container create: context canceled", false, {}, kNoContainer},
        // The stalled removal is the one before the create, so Stop finds no container to remove.
        FaultCase{"remove_stall_always", "remove", Fault::kStall, -1, "FAILED",
                  "container create: context canceled", false, {}, kNoContainer},
        FaultCase{"create_500", "create", std::nullopt, -1, "FAILED",
                  "container create: Error response from daemon: engine trouble", true, {}, kNoContainer},
        FaultCase{"create_reset", "create", Fault::kReset, -1, "FAILED",
                  "container create: " + kDuring + kCreate + ": EOF", true, {}, kNoContainer},
        // The engine made the container but its answer broke off: Stop still removes it.
        FaultCase{"create_reset_mid_body", "create", Fault::kResetMidBody, -1, "FAILED",
                  "container create: " + kDuring + kCreate + ": unexpected EOF", true, {}, ""},
        FaultCase{"create_stall", "create", Fault::kStall, 1, "FAILED", "container create: context canceled",
                  false, {}, kNoContainer},
        FaultCase{"create_stall_mid_body", "create", Fault::kStallMidBody, 1, "FAILED",
                  "container create: context canceled", false, {}, ""},
        FaultCase{"start_500", "start", std::nullopt, -1, "FAILED",
                  "container start: Error response from daemon: engine trouble", true, {}, ""},
        FaultCase{"start_reset", "start", Fault::kReset, -1, "FAILED",
                  "container start: " + kDuring + kStart + ": EOF", true, {}, ""},
        FaultCase{"start_reset_mid_body", "start", Fault::kResetMidBody, -1, "FAILED",
                  "container start: " + kDuring + kStart + ": unexpected EOF", true, {}, ""},
        FaultCase{"start_stall", "start", Fault::kStall, 1, "FAILED", "container start: context canceled",
                  false, {}, ""},
        FaultCase{"start_stall_mid_body", "start", Fault::kStallMidBody, 1, "FAILED",
                  "container start: context canceled", false, {}, ""},
        // The log stream: a stream that cannot be opened puts nothing, one cut short ends after
        // what came, and no status follows the RUNNING one.
        FaultCase{"logs_500", "logs", std::nullopt, -1, "RUNNING", "", true, {}, ""},
        FaultCase{"logs_reset", "logs", Fault::kReset, -1, "RUNNING", "", true, {}, ""},
        FaultCase{"logs_reset_mid_body", "logs", Fault::kResetMidBody, -1, "RUNNING", "", true, kBoth, ""},
        FaultCase{"logs_stall", "logs", Fault::kStall, 1, "RUNNING", "", false, {}, ""},
        FaultCase{"logs_stall_mid_body", "logs", Fault::kStallMidBody, 1, "RUNNING", "", false, kBoth, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::deployer
