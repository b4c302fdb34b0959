// Gateway deployments through the real pipeline: git stages in a real checkout, the container on
// the fake engine, and the route restore as the pipeline's last stage.

#include <gtest/gtest.h>

#include "agentlib/deployer/deployer.h"
#include "agentlib/docker/client.h"
#include "agentlib/testing/fake_engine.h"
#include "gantrel/gateway.h"
#include "gantrel/routes/routes_fixture.h"

namespace kivo::gantrel {
namespace {

const auto* const kHermetic =
    ::testing::AddGlobalTestEnvironment(new kivo::testing::HermeticEnvironment);

const std::string kBranchConfig = gatewayConfig("http://payment.b", "http://user.b");

class GatewayDeployment : public RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    git_.PushCommit("B", kConfigFile, kBranchConfig);
    auto client = docker::Client::New(docker::Config{engine_.Host(), "", false, ""});
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }

  // What the agent does when a deploy command arrives: the sandbox's overrides are bound now.
  std::unique_ptr<deployer::Deployer> arrive(const std::string& branch,
                                             const std::string& sandboxId) {
    protocol::DeployRequest req;
    req.deploymentId = "dep1";
    req.repository = kGatewayRepo;
    req.branch = branch;
    return NewPHP(client_, req, checkout(),
                  afterStartHook(state_, checkout(), branch, state_->overridesFor(sandboxId)));
  }

  struct Outcome {
    std::string state;
    std::vector<protocol::Event> events;
  };
  static Outcome run(deployer::Deployer& d) {
    deployer::EventQueue queue(deployer::kEventQueueCapacity);
    Outcome out{d.Run({}, queue), {}};
    queue.Close();
    while (auto e = queue.PopBlocking()) out.events.push_back(*e);
    return out;
  }

  kivo::testing::FakeEngine engine_{tmp_.path()};
  std::shared_ptr<docker::Client> client_;
};

TEST_F(GatewayDeployment, RecordsTheBranchDefaultsAndAppliesNoOverridesWithoutSandbox) {
  ASSERT_TRUE(push("s1", {{"payment", "http://sbx", false}}).ok);

  ::testing::internal::CaptureStderr();
  Outcome out = run(*arrive("B", ""));
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.state, "RUNNING");
  ASSERT_EQ(out.events.size(), 15u);
  EXPECT_EQ(out.events[12].stage, "restore routes");
  EXPECT_EQ(out.events[13].line, "ok");
  EXPECT_NE(logged.find(" gateway: restored 0 route overrides on branch B\n"), std::string::npos)
      << logged;

  // The pushed value went with the git reset; no sandbox means no overrides.
  EXPECT_EQ(config(), kBranchConfig);
  EXPECT_EQ(snapshotFile(),
            "{\n"
            "  \"B\": {\n"
            "    \"payment\": \"http://payment.b\",\n"
            "    \"user\": \"http://user.b\"\n"
            "  },\n"
            "  \"unknown\": {\n"
            "    \"payment\": \"http://payment.main\",\n"
            "    \"user\": \"http://user.main\"\n"
            "  }\n"
            "}");
  auto list = handleListRoutes(*state_);
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(base::json::Encode(list.data.at("branch")), R"("B")");
  EXPECT_EQ(base::json::Encode(list.data.at("defaults")),
            R"({"payment":"http://payment.b","user":"http://user.b"})");
  EXPECT_EQ(dockerLog(), reloads(2));
}

TEST_F(GatewayDeployment, SandboxDeploymentAppliesTheOverridesStoredOnArrival) {
  ASSERT_TRUE(push("s1", {{"payment", "http://x", false}}).ok);
  auto deployment = arrive("B", "s1");
  // A push after the command arrived does not change what this deployment restores.
  ASSERT_TRUE(push("s1", {{"payment", "http://y", false}, {"user", "http://y", false}}).ok);
  ASSERT_EQ(run(*deployment).state, "RUNNING");
  EXPECT_EQ(config(), gatewayConfig("http://x", "http://user.b"));

  // Back to B's own default (not main's) for payment; user keeps what another sandbox set.
  ASSERT_TRUE(push("s2", {{"user", "http://u2", false}}).ok);
  ASSERT_TRUE(push("s1", {{"payment", "http://x", true}}).ok);
  EXPECT_EQ(config(), gatewayConfig("http://payment.b", "http://u2"));
}

TEST_F(GatewayDeployment, FailedReloadFailsTheDeploymentWithItsContainerRunning) {
  failDocker("apache2ctl: command not found\n");
  Outcome out = run(*arrive("B", ""));
  EXPECT_EQ(out.state, "FAILED");
  ASSERT_GE(out.events.size(), 2u);
  const auto& failed = out.events[out.events.size() - 2];
  EXPECT_EQ(failed.stage, "restore routes");
  EXPECT_EQ(failed.state, "FAILED");
  EXPECT_EQ(failed.line, "apache reload: exit status 1: apache2ctl: command not found");
  auto container = engine_.Container("kivo-api-gateway");
  ASSERT_TRUE(container);
  EXPECT_TRUE(container->running);
  EXPECT_EQ(state_->currentBranch(), "B");
}

}  // namespace
}  // namespace kivo::gantrel
