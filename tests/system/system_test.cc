// The whole system end to end: the three built programs as separate processes, real git
// checkouts with local bare origins, the real go toolchain, the fake Docker Engine and a fake
// `docker` command for the gateway's reload. Everything is driven through corrin's HTTP API and
// deployment stream, as the browser front end would.

#include "tests/system/harness.h"

namespace kivo {
namespace {

using namespace systest;
using namespace std::chrono_literals;
namespace bj = boost::json;
namespace http = boost::beast::http;

TEST_F(SystemTest, WholeRoadOfDeploymentsSandboxesRoutesAndRestart) {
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

  // 3. Environment, template, sandbox cloned from it.
  auto env = client.Post("/api/environments", {{"name", "staging"}, {"values", {{"MODE", "sandbox"}, {"LEVEL", "3"}}}});
  ASSERT_TRUE(env && env->status == 200) << (env ? env->body : "");
  std::string envId = str(env->Json(), "id");
  bj::array services = {
      bj::object{{"repo", "api-gateway"}, {"branch", "main"}, {"hostPort", 8090}},
      bj::object{{"repo", "payment"}, {"branch", "main"}, {"envId", envId}, {"hostPort", 9100}},
  };
  auto tmpl = client.Post("/api/templates", {{"name", "checkout-flow"}, {"gatewayBranch", "main"}, {"services", services}});
  ASSERT_TRUE(tmpl && tmpl->status == 200) << (tmpl ? tmpl->body : "");
  auto clone = client.Post("/api/sandboxes/clone", {{"templateId", str(tmpl->Json(), "id")}, {"name", "team-a"}});
  ASSERT_TRUE(clone && clone->status == 200) << (clone ? clone->body : "");
  std::string sandboxId = str(clone->Json(), "id");
  auto sandbox = client.Get("/api/sandboxes/" + sandboxId);
  ASSERT_TRUE(sandbox && sandbox->status == 200);
  ASSERT_EQ(sandbox->Json().at("services").as_array().size(), 2u) << sandbox->body;

  // Deploy the Go service of the sandbox with its stored port and environment.
  auto dep = client.Post("/api/sandboxes/" + sandboxId + "/deploy/payment",
                         {{"branch", "feature/fast"}, {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(dep && dep->status == 200) << (dep ? dep->body : "");
  std::string paymentId = str(dep->Json(), "id");
  ASSERT_EQ(paymentId.size(), 16u);
  {
    Stream stream(port_, client.cookie(), paymentId);
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
    bool sawBuild = false;
    for (const auto& f : seen) sawBuild = sawBuild || (str(f, "stage") == "go build" && str(f, "line") == "ok");
    EXPECT_TRUE(sawBuild);
    ASSERT_TRUE(testing::WaitFor([&] { return engine_->OpenLogStreams() > 0; }, 10s));
    engine_->AppendLog("kivo-payment", 1, "payment up\nlistening on 9100\n");
    auto first = stream.Next(10s);
    auto second = stream.Next(10s);
    EXPECT_EQ(str(first, "kind"), "log");
    EXPECT_EQ(str(first, "line"), "payment up");
    EXPECT_EQ(str(second, "line"), "listening on 9100");
  }
  auto paymentContainer = engine_->Container("kivo-payment");
  ASSERT_TRUE(paymentContainer);
  auto create = bj::parse(paymentContainer->createBody);
  auto envList = create.at("Env").as_array();
  std::vector<std::string> envStrings;
  for (const auto& e : envList) envStrings.emplace_back(e.as_string());
  EXPECT_NE(std::find(envStrings.begin(), envStrings.end(), "MODE=sandbox"), envStrings.end()) << paymentContainer->createBody;
  EXPECT_NE(paymentContainer->createBody.find("9100"), std::string::npos);

  auto rows = query("SELECT sandbox_id, repository, branch, user, state, host_port FROM deployments WHERE id = '" + paymentId + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{sandboxId, "payment", "feature/fast", "alice", "RUNNING", "9100"}));
  auto progress = query("SELECT stage, ok FROM progress WHERE deployment_id = '" + paymentId + "' ORDER BY rowid");
  EXPECT_GE(progress.size(), 5u);
  ASSERT_TRUE(testing::WaitFor([&] {
    return lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log")).size() == 2;
  }));
  auto logLines = lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log"));
  EXPECT_EQ(logLines[1].substr(12), " listening on 9100");

  // Deploy the gateway directly (not through the sandbox) and see it run.
  auto gw = client.Post("/api/deployments/new", {{"repository", "api-gateway"}, {"branch", "main"},
                                                  {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(gw && gw->status == 200) << (gw ? gw->body : "");
  {
    Stream stream(port_, client.cookie(), str(gw->Json(), "id"));
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
  }

  // 4. Route overrides for the sandbox: stored, pushed, read back, re-applied after a redeploy.
  bj::array routes = {bj::object{{"key", "payment"}, {"value", "http://sandbox-a:9100"}, {"targetOcp", false}}};
  auto push = client.Post("/api/routes/push", {{"sandboxId", sandboxId}, {"routes", routes}});
  ASSERT_TRUE(push);
  ASSERT_EQ(push->status, 200) << push->body << gantrel_->Log();
  std::string configPath = gateway_->work() + "/application/config/production/config.php";
  EXPECT_NE(testing::ReadFile(configPath).find("$config['payment_url'] = 'http://sandbox-a:9100'; // payment service\n"),
            std::string::npos);
  auto listed = client.Get("/api/routes");
  ASSERT_TRUE(listed && listed->status == 200);
  auto state = listed->Json().at("data");
  EXPECT_EQ(str(state.at("routes"), "payment"), "http://sandbox-a:9100");
  EXPECT_EQ(str(state.at("defaults"), "payment"), "http://payment.default:8080");
  EXPECT_EQ(str(state.at("overrides").at(sandboxId).at("payment"), "value"), "http://sandbox-a:9100");
  EXPECT_NE(testing::ReadFile(tmp_.Join("docker-calls")).find("exec kivo-api-gateway apache2ctl -k graceful"),
            std::string::npos);

  // A gateway deployment resets the checkout; the sandbox's overrides come back afterwards.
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

  // 5. Stop the gateway deployment: STOPPED, and its container removed.
  std::string gwId = str(redeploy->Json(), "id");
  auto stop = client.Post("/api/deployments/stop", {{"id", gwId}});
  ASSERT_TRUE(stop && stop->status == 200) << (stop ? stop->body : "");
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  ASSERT_TRUE(testing::WaitFor([&] { return !engine_->Container("kivo-api-gateway").has_value(); }, 20s));
  auto listAfterStop = client.Get("/api/deployments");
  ASSERT_TRUE(listAfterStop);
  bool stopped = false;
  auto deployments = listAfterStop->Json();
  for (const auto& d : deployments.as_array()) {
    if (str(d, "id") == gwId) stopped = str(d, "state") == "STOPPED";
  }
  EXPECT_TRUE(stopped) << listAfterStop->body;

  // Restart corrin while both agents run: they come back by themselves, old sessions are gone,
  // records and log files stay, and an old deployment's new output appends to its file.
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
  EXPECT_EQ(after->Json().as_array().size(), 3u);
  engine_->AppendLog("kivo-payment", 2, "after restart\n");
  ASSERT_TRUE(testing::WaitFor([&] {
    return lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log")).size() == 3;
  }, 10s));
  EXPECT_EQ(lines(testing::ReadFile(data_ + "/logs/" + paymentId + ".log"))[2].substr(12), " after restart");
}

}  // namespace
}  // namespace kivo
