// The whole system end to end: the three built programs as separate processes, real git
// checkouts with local bare origins, the real go toolchain and the test run's real Docker engine
// (stand-in images), driven through corrin's HTTP API and deployment stream as the browser front
// end would; what the containers do is checked on their host ports and through the engine itself.
// Then the test engine's own promise: stopped and cleared away after a failing test.

#include <sys/stat.h>

#include <fstream>

#include "tests/system/harness.h"

namespace kivo {
namespace {

using namespace systest;
using namespace std::chrono_literals;
namespace bj = boost::json;
namespace http = boost::beast::http;

class RealEngineTest : public SystemTest {
 protected:
  RealEngineTest() { useRealEngine_ = true; }

  // What the container's service answers on its host port ("" while nothing answers).
  std::string answer(int hostPort, const std::string& path = "/") {
    Client service(hostPort);
    auto r = service.Get(path);
    return r && r->status == 200 ? r->body : "";
  }

  // Reads frames until a log event with line arrives; false when none came within the limit.
  bool waitForLine(Stream& stream, const std::string& line, std::vector<bj::value>& seen) {
    for (int i = 0; i < 50; ++i) {
      auto frame = stream.Next(20s);
      if (frame.is_null()) return false;
      seen.push_back(frame);
      if (str(frame, "kind") == "log" && str(frame, "line") == line) return true;
    }
    return false;
  }

  std::string inGateway(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"exec", "kivo-api-gateway"};
    args.insert(args.end(), command.begin(), command.end());
    auto run = realEngine_->Docker(args);
    EXPECT_EQ(run.status, 0) << run.stderrText;
    return run.stdoutText;
  }

  int count(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
};

TEST_F(RealEngineTest, WholeRoadOfDeploymentsSandboxesRoutesAndRestart) {
  Client client(port_);

  // 1. Log in through the gateway agent's probe of the real checkout, then log out.
  EXPECT_EQ(client.Get("/api/agents")->status, 401) << "the guard needs a session";
  // The login succeeds once the gateway agent has connected.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = client.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
    return r && r->status == 200;
  }, 20s));
  {
    Client other(port_);
    login(other);
    auto out = other.Post("/api/logout", bj::object{});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->setCookie, "kivo_session=; Path=/; Max-Age=0; HttpOnly");
    EXPECT_EQ(other.Get("/api/agents")->status, 401);
  }
  login(client);

  // 2. Repositories, branches and agents.
  ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(client); }, 20s));
  auto repos = client.Get("/api/repos");
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->Json(), bj::parse(R"([{"name":"api-gateway","node":"gateway","path":")" +
                                     gateway_->work() + R"("},{"name":"payment","node":"micro","path":")" +
                                     payment_->work() + R"("}])"));
  auto branches = client.Get("/api/repos/branches?repo=payment");
  ASSERT_TRUE(branches);
  EXPECT_EQ(branches->body, "[\"feature/fast\",\"main\"]\n");

  // 3. A Go service deployed directly answers on its host port; its output reaches the stream
  // and the log file, also output made on demand by a request.
  const int directPort = freePort();
  auto direct = client.Post("/api/deployments/new", {{"repository", "payment"}, {"branch", "main"},
                                                      {"username", "alice"}, {"password", kPassword},
                                                      {"hostPort", directPort}});
  ASSERT_TRUE(direct && direct->status == 200) << (direct ? direct->body : "");
  std::string directId = str(direct->Json(), "id");
  {
    Stream stream(port_, client.cookie(), directId);
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen) << tessik_->Log();
    bool sawBuild = false;
    for (const auto& f : seen) sawBuild = sawBuild || (str(f, "stage") == "go build" && str(f, "line") == "ok");
    EXPECT_TRUE(sawBuild);
    ASSERT_TRUE(waitForLine(stream, "payment listening on :8080", seen)) << framesText(seen);
    ASSERT_TRUE(testing::WaitFor([&] { return answer(directPort) == "payment is up (MODE=)\n"; }, 20s))
        << answer(directPort);
    EXPECT_EQ(answer(directPort, "/checkout"), "payment is up (MODE=)\n");
    EXPECT_TRUE(waitForLine(stream, "payment served /checkout", seen)) << framesText(seen);
  }
  ASSERT_TRUE(testing::WaitFor([&] {
    return testing::ReadFile(data_ + "/logs/" + directId + ".log").find(" payment served /checkout\n") !=
           std::string::npos;
  }, 10s)) << testing::ReadFile(data_ + "/logs/" + directId + ".log");
  auto directLog = lines(testing::ReadFile(data_ + "/logs/" + directId + ".log"));
  ASSERT_FALSE(directLog.empty());
  EXPECT_EQ(directLog[0].substr(12), " payment listening on :8080");
  const std::string directContainer = realEngine_->ContainerId("kivo-payment");
  ASSERT_FALSE(directContainer.empty()) << realEngine_->Docker({"ps", "-a"}).stdoutText;

  // 4. Environment, template, sandbox cloned from it, and the sandbox's deployment of the same
  // service: its container replaces the first one and runs with the sandbox's port and
  // environment.
  auto env = client.Post("/api/environments", {{"name", "staging"}, {"values", {{"MODE", "sandbox"}, {"LEVEL", "3"}}}});
  ASSERT_TRUE(env && env->status == 200) << (env ? env->body : "");
  std::string envId = str(env->Json(), "id");
  const int sandboxPort = freePort();
  const int gatewayPort = freePort();
  bj::array services = {
      bj::object{{"repo", "api-gateway"}, {"branch", "main"}, {"hostPort", gatewayPort}},
      bj::object{{"repo", "payment"}, {"branch", "main"}, {"envId", envId}, {"hostPort", sandboxPort}},
  };
  auto tmpl = client.Post("/api/templates", {{"name", "checkout-flow"}, {"gatewayBranch", "main"}, {"services", services}});
  ASSERT_TRUE(tmpl && tmpl->status == 200) << (tmpl ? tmpl->body : "");
  auto clone = client.Post("/api/sandboxes/clone", {{"templateId", str(tmpl->Json(), "id")}, {"name", "team-a"}});
  ASSERT_TRUE(clone && clone->status == 200) << (clone ? clone->body : "");
  std::string sandboxId = str(clone->Json(), "id");
  auto sandbox = client.Get("/api/sandboxes/" + sandboxId);
  ASSERT_TRUE(sandbox && sandbox->status == 200);
  ASSERT_EQ(sandbox->Json().at("services").as_array().size(), 2u) << sandbox->body;

  auto dep = client.Post("/api/sandboxes/" + sandboxId + "/deploy/payment",
                         {{"branch", "feature/fast"}, {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(dep && dep->status == 200) << (dep ? dep->body : "");
  std::string paymentId = str(dep->Json(), "id");
  ASSERT_EQ(paymentId.size(), 16u);
  {
    Stream stream(port_, client.cookie(), paymentId);
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen) << tessik_->Log();
  }
  ASSERT_TRUE(testing::WaitFor([&] { return answer(sandboxPort) == "payment is up (MODE=sandbox)\n"; }, 20s))
      << answer(sandboxPort);
  EXPECT_EQ(answer(directPort), "") << "the first container's port still answers";
  auto names = realEngine_->ContainerNames();
  EXPECT_EQ(count(names, "kivo-payment"), 1) << realEngine_->Docker({"ps", "-a"}).stdoutText;
  EXPECT_NE(realEngine_->ContainerId("kivo-payment"), directContainer);

  auto rows = query("SELECT sandbox_id, repository, branch, user, state, host_port FROM deployments WHERE id = '" + paymentId + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{sandboxId, "payment", "feature/fast", "alice", "RUNNING",
                                               std::to_string(sandboxPort)}));
  auto progress = query("SELECT stage, ok FROM progress WHERE deployment_id = '" + paymentId + "' ORDER BY rowid");
  EXPECT_GE(progress.size(), 5u);

  // 5. The gateway, deployed directly: its container serves the checkout on its host port.
  const int directGatewayPort = freePort();
  auto gw = client.Post("/api/deployments/new", {{"repository", "api-gateway"}, {"branch", "main"},
                                                  {"username", "alice"}, {"password", kPassword},
                                                  {"hostPort", directGatewayPort}});
  ASSERT_TRUE(gw && gw->status == 200) << (gw ? gw->body : "");
  {
    Stream stream(port_, client.cookie(), str(gw->Json(), "id"));
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen) << gantrel_->Log();
  }
  const std::string inContainer = "/var/www/html/halden-reef/application/config/production/config.php";
  ASSERT_TRUE(testing::WaitFor([&] {
    return answer(directGatewayPort, "/application/config/production/config.php") == kGatewayConfig;
  }, 20s)) << answer(directGatewayPort, "/application/config/production/config.php");

  // 6. Route overrides for the sandbox: stored, pushed, seen inside the running container, whose
  // Apache was reloaded; re-applied after a redeploy.
  const std::string reloadsBefore = inGateway({"sh", "-c", "cat /tmp/apache2ctl.calls 2>/dev/null; true"});
  bj::array routes = {bj::object{{"key", "payment"}, {"value", "http://sandbox-a:9100"}, {"targetOcp", false}}};
  auto push = client.Post("/api/routes/push", {{"sandboxId", sandboxId}, {"routes", routes}});
  ASSERT_TRUE(push);
  ASSERT_EQ(push->status, 200) << push->body << gantrel_->Log();
  const std::string overridden = "$config['payment_url'] = 'http://sandbox-a:9100'; // payment service\n";
  std::string configPath = gateway_->work() + "/application/config/production/config.php";
  EXPECT_NE(testing::ReadFile(configPath).find(overridden), std::string::npos);
  EXPECT_NE(inGateway({"cat", inContainer}).find(overridden), std::string::npos);
  EXPECT_EQ(inGateway({"cat", "/tmp/apache2ctl.calls"}), reloadsBefore + "-k graceful\n");
  auto listed = client.Get("/api/routes");
  ASSERT_TRUE(listed && listed->status == 200);
  auto state = listed->Json().at("data");
  EXPECT_EQ(str(state.at("routes"), "payment"), "http://sandbox-a:9100");
  EXPECT_EQ(str(state.at("defaults"), "payment"), "http://payment.default:8080");
  EXPECT_EQ(str(state.at("overrides").at(sandboxId).at("payment"), "value"), "http://sandbox-a:9100");

  // A gateway deployment resets the checkout and replaces the container; the sandbox's overrides
  // come back afterwards, inside the new container too.
  const std::string firstGateway = realEngine_->ContainerId("kivo-api-gateway");
  auto redeploy = client.Post("/api/sandboxes/" + sandboxId + "/deploy/api-gateway",
                              {{"branch", "main"}, {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(redeploy && redeploy->status == 200) << (redeploy ? redeploy->body : "");
  {
    Stream stream(port_, client.cookie(), str(redeploy->Json(), "id"));
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
    bool restored = false;
    for (const auto& f : seen) restored = restored || (str(f, "stage") == "restore routes" && str(f, "line") == "ok");
    EXPECT_TRUE(restored);
  }
  std::string config = testing::ReadFile(configPath);
  EXPECT_NE(config.find("'http://sandbox-a:9100'; // payment service"), std::string::npos) << config;
  EXPECT_NE(config.find("  $config['indented_url'] = 'http://untouched';\n"), std::string::npos);
  EXPECT_NE(realEngine_->ContainerId("kivo-api-gateway"), firstGateway);
  EXPECT_EQ(count(realEngine_->ContainerNames(), "kivo-api-gateway"), 1);
  EXPECT_NE(inGateway({"cat", inContainer}).find(overridden), std::string::npos);
  ASSERT_TRUE(testing::WaitFor([&] {
    return answer(gatewayPort, "/application/config/production/config.php").find(overridden) != std::string::npos;
  }, 20s)) << "the sandbox's gateway port";

  // 7. Stop the gateway deployment: STOPPED, and its container gone from the engine.
  std::string gwId = str(redeploy->Json(), "id");
  auto stop = client.Post("/api/deployments/stop", {{"id", gwId}});
  ASSERT_TRUE(stop && stop->status == 200) << (stop ? stop->body : "");
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  ASSERT_TRUE(testing::WaitFor([&] { return count(realEngine_->ContainerNames(), "kivo-api-gateway") == 0; }, 20s))
      << realEngine_->Docker({"ps", "-a"}).stdoutText;
  EXPECT_EQ(count(realEngine_->ContainerNames(), "kivo-payment"), 1);
  auto listAfterStop = client.Get("/api/deployments");
  ASSERT_TRUE(listAfterStop);
  bool stopped = false;
  auto deployments = listAfterStop->Json();
  for (const auto& d : deployments.as_array()) {
    if (str(d, "id") == gwId) stopped = str(d, "state") == "STOPPED";
  }
  EXPECT_TRUE(stopped) << listAfterStop->body;

  // Restart corrin while both agents run: they come back by themselves, old sessions are gone,
  // records and log files stay, and the running service's new output appends to its file.
  std::string oldCookie = client.cookie();
  corrin_->Stop(SIGKILL);
  std::filesystem::rename(tmp_.Join("corrin.log"), tmp_.Join("corrin-old.log"));
  StartCorrin();
  Client fresh(port_);
  fresh.SetCookie(oldCookie);
  EXPECT_EQ(fresh.Get("/api/deployments")->status, 401);
  ASSERT_TRUE(testing::WaitFor([&] {
    Client c(port_);
    auto r = c.Post("/api/login", {{"username", "alice"}, {"password", kPassword}});
    if (!r || r->status != 200) return false;
    fresh.SetCookie(r->setCookie.substr(13, 32));
    return true;
  }, 20s));
  ASSERT_TRUE(testing::WaitFor([&] { return agentsConnected(fresh); }, 20s));
  auto after = fresh.Get("/api/deployments");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Json().as_array().size(), 4u);
  EXPECT_EQ(answer(sandboxPort, "/after-restart"), "payment is up (MODE=sandbox)\n");
  ASSERT_TRUE(testing::WaitFor([&] {
    auto logLines = lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log"));
    return !logLines.empty() && logLines.back().substr(12) == " payment served /after-restart";
  }, 10s)) << testing::ReadFile(data_ + "/logs/" + paymentId + ".log");
}

// The test engine is stopped and its traces removed after a failing test: a CTest run of the
// fixture around a test that leaves a container running (with its mounts, network namespace,
// port proxy and processes) and fails. Once gracefully, once with dockerd killed because a
// container ignores SIGTERM past the stop bound.
struct FailingRunCase {
  const char* name;
  const char* stopWait;   // KIVO_ENGINE_STOP_WAIT
  const char* container;  // what the leftover container runs
  bool killed;            // dockerd outlasts the bound and is killed
};

class TestEngineFixtureTest : public ::testing::TestWithParam<FailingRunCase> {};

bool processNames(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = testing::ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_P(TestEngineFixtureTest, StoppedAndRemovedAfterAFailingTest) {
  if (testing::SkipEngine()) GTEST_SKIP() << testing::kSkipEngineNote;
  const std::string script = testing::RequireEnv("KIVO_TEST_ENGINE_SCRIPT");
  const std::string ctest = testing::RequireEnv("KIVO_CTEST");
  testing::TempDir tmp;
  const std::string state = tmp.Join("state"), record = tmp.Join("record");
  const int port = freePort();
  std::filesystem::create_directories(tmp.Join("suite"));
  std::filesystem::create_directories(record);
  const std::string failing =
      "set -e; export DOCKER_HOST=$(cat '" + state + "/host'); run=$(cat '" + state + "/run'); "
      "cp \"$run/engine.pid\" \"$run/bridge\" '" + record + "/'; echo \"$run\" > '" + record + "/run'; "
      "docker run -d --name leftover -p 127.0.0.1:" + std::to_string(port) + ":8080 alpine:3.20 " +
      GetParam().container + "; exit 1";
  testing::WriteFile(tmp.Join("suite/CTestTestfile.cmake"),
                     "add_test(start \"" + script + "\" start \"" + state + "\")\n"
                     "set_tests_properties(start PROPERTIES FIXTURES_SETUP engine)\n"
                     "add_test(failing /bin/sh -c [=[" + failing + "]=])\n"
                     "set_tests_properties(failing PROPERTIES FIXTURES_REQUIRED engine)\n"
                     "add_test(stop \"" + script + "\" stop \"" + state + "\")\n"
                     "set_tests_properties(stop PROPERTIES FIXTURES_CLEANUP engine)\n");
  auto run = testing::RunProgram({ctest, "--test-dir", tmp.Join("suite"), "-V"},
                                 {std::string("KIVO_ENGINE_STOP_WAIT=") + GetParam().stopWait}, 90s);
  std::string out = run.stdoutText + run.stderrText;
  EXPECT_NE(run.status, 0) << out;
  EXPECT_NE(out.find("1 tests failed out of 3"), std::string::npos) << out;
  EXPECT_NE(out.find("failing (Failed)"), std::string::npos) << out;

  // The failing test did run against the engine.
  std::string runDir = testing::ReadFile(record + "/run");
  std::string bridge = testing::ReadFile(record + "/bridge");
  std::string pid = testing::ReadFile(record + "/engine.pid");
  for (auto* text : {&runDir, &bridge, &pid}) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
  }
  ASSERT_EQ(runDir.rfind("/", 0), 0u) << out;
  ASSERT_FALSE(bridge.empty() || pid.empty()) << out;
  EXPECT_NE(out.find("Test #3: stop ."), std::string::npos) << out;
  EXPECT_EQ(out.find("after SIGTERM: SIGKILL") != std::string::npos, GetParam().killed) << out;

  EXPECT_FALSE(std::filesystem::exists(runDir)) << runDir;
  EXPECT_FALSE(std::filesystem::exists(state + "/host"));
  EXPECT_EQ(testing::ReadFile("/proc/" + pid + "/cmdline").find("dockerd"), std::string::npos)
      << "dockerd " << pid << " still runs";
  EXPECT_FALSE(processNames(runDir)) << "a process of the engine (containerd, a shim, the watcher) still runs";
  EXPECT_FALSE(processNames(std::string("-host-port") + '\0' + std::to_string(port) + '\0'))
      << "docker-proxy still runs";
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + bridge)) << "bridge " << bridge << " is left";
  // The engine's cgroup parent is named after its bridge.
  for (const auto& hierarchy : std::filesystem::directory_iterator("/sys/fs/cgroup")) {
    EXPECT_FALSE(std::filesystem::exists(hierarchy.path() / bridge)) << hierarchy.path() / bridge;
  }
  EXPECT_EQ(testing::ReadFile("/proc/self/mounts").find(runDir + "/"), std::string::npos)
      << "mounts are left under " << runDir;
  EXPECT_EQ(Client(port).Get("/"), std::nullopt) << "the container's port still answers";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TestEngineFixtureTest,
    ::testing::Values(
        FailingRunCase{"graceful", "20", "sh -c 'trap \"exit 0\" TERM; sleep 600 & wait'", false},
        FailingRunCase{"killed", "1", "sleep 600", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo
