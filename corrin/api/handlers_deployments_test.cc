#include <filesystem>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/api/handlers_fixture.h"

namespace kivo::api {
namespace {

using testing::HandlerTest;
using testing::JSONBody;
using testing::RequestCase;
using testing::Response;
using testing::Service;

class DeploymentChecks : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(DeploymentChecks, AnswersInOrderOfChecks) {
  const auto& c = GetParam();
  Login();  // connects the gateway agent; the micro agent stays away
  ExpectAnswer(c);
  auto rows = st_->ListDeployments("", 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeploymentChecks,
    ::testing::Values(
        RequestCase{"list_post", "POST", "/api/deployments", "", 405, "GET only\n"},
        RequestCase{"new_get", "GET", "/api/deployments/new", "", 405, "POST only\n"},
        RequestCase{"new_empty", "POST", "/api/deployments/new", "", 400, "bad json\n"},
        RequestCase{"new_port_text", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","hostPort":"80"})", 400, "bad json\n"},
        RequestCase{"new_port_fraction", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","hostPort":80.5})", 400, "bad json\n"},
        RequestCase{"new_env_number", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","env":{"A":1}})", 400, "bad json\n"},
        RequestCase{"new_no_branch", "POST", "/api/deployments/new", R"({"repository":"payment"})",
                    400, "{\"error\":\"repository and branch required\"}\n"},
        RequestCase{"new_agent_away", "POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main"})", 503,
                    "{\"error\":\"agent micro not connected\"}\n"},
        RequestCase{"stop_get", "GET", "/api/deployments/stop", "", 405, "POST only\n"},
        RequestCase{"stop_bad_json", "POST", "/api/deployments/stop", "{", 400, "bad json\n"},
        RequestCase{"stop_unknown_without_node", "POST", "/api/deployments/stop",
                    R"({"id":"nope"})", 400, "{\"error\":\"node required\"}\n"},
        RequestCase{"stop_agent_away", "POST", "/api/deployments/stop",
                    R"({"id":"nope","node":"micro"})", 503,
                    "{\"error\":\"agent not reachable\"}\n"}),
    testing::CaseName);

// The id of a {"id": ...} answer.
std::string answeredID(const Response& res) {
  auto body = JSONBody(res);
  if (!body.is_object() || !body.as_object().contains("id")) return "";
  return std::string(body.at("id").as_string());
}

TEST_F(HandlerTest, CreateRecordsTheDeploymentAndQueuesItsFrame) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  Response res = Do("POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","env":{"A":"1"},)"
                    R"("username":"git-user","password":"git-pw","extra":[1]})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id = answeredID(res);
  ASSERT_EQ(id.size(), 16u);

  // Empty sandboxId and zero hostPort stay out of a direct deploy's frame; it has no id member.
  ASSERT_TRUE(micro.WaitCommands(1));
  EXPECT_EQ(micro.Frames()[0],
            R"({"data":{"deploymentId":")" + id +
                R"(","repository":"payment","branch":"main","env":{"A":"1"},)"
                R"("username":"git-user","password":"git-pw"},"op":"deploy"})");

  auto row = st_->GetDeployment(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "QUEUED");
  EXPECT_EQ((*row)->user, "ana");
  EXPECT_EQ((*row)->repository, "payment");
  EXPECT_EQ((*row)->hostPort, 0);
  EXPECT_EQ((*row)->sandboxId, "");

  // Without env the frame has no env member either.
  ASSERT_EQ(Do("POST", "/api/deployments/new", R"({"repository":"payment","branch":"dev"})").status, 200);
  ASSERT_TRUE(micro.WaitCommands(2));
  EXPECT_EQ(micro.Frames()[1].find("\"env\""), std::string::npos) << micro.Frames()[1];
}

TEST_F(HandlerTest, NodeRuleSendsOnlyTheExactGatewayNameToTheGateway) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api-gateway", "gateway"}, {"API-GATEWAY", "micro"}, {"api-gateway ", "micro"},
      {"api-gateway2", "micro"}, {"payment", "micro"}};
  std::size_t toMicro = 0;
  for (const auto& [repo, node] : cases) {
    SCOPED_TRACE(repo);
    boost::json::object body;
    body["repository"] = repo;
    body["branch"] = "main";
    ASSERT_EQ(Do("POST", "/api/deployments/new", base::json::Encode(body)).status, 200);
    if (node == "micro") ++toMicro;
    ASSERT_TRUE(micro.WaitCommands(toMicro));
  }
  auto toGateway = Agent("gateway").Commands("deploy");
  ASSERT_EQ(toGateway.size(), 1u);
  EXPECT_EQ(toGateway[0].data.at("repository"), "api-gateway");
  EXPECT_EQ(micro.Commands("deploy").size(), toMicro);
  for (const auto& command : micro.Commands("deploy")) {
    EXPECT_NE(command.data.at("repository"), "api-gateway");
  }
}

TEST_F(HandlerTest, CreateTakesPortAndEnvironmentFromTheSandboxService) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  std::string envId = MakeEnvironment("payment-env", {{"B", "3"}, {"C", "4"}});
  std::string goneEnv = MakeEnvironment("gone", {{"X", "9"}});
  auto sandbox = MakeSandbox("sb", {Service("payment", envId, 9000), Service("user", goneEnv)});
  ASSERT_TRUE(st_->DeleteEnvironment(goneEnv));

  struct Case {
    const char* name;
    std::string body;
    int hostPort;
    const char* env;
  };
  const std::string sb = sandbox.id;
  const std::vector<Case> cases = {
      {"stored_env_wins_clashes",
       R"({"repository":"payment","branch":"main","sandboxId":")" + sb + R"(","env":{"A":"1","B":"2"}})",
       9000, R"({"A":"1","B":"3","C":"4"})"},
      {"request_port_wins",
       R"({"repository":"payment","branch":"main","sandboxId":")" + sb + R"(","hostPort":8081})",
       8081, R"({"B":"3","C":"4"})"},
      {"unknown_sandbox",
       R"({"repository":"payment","branch":"main","sandboxId":"nope","env":{"A":"1"}})", 0,
       R"({"A":"1"})"},
      {"deleted_environment",
       R"({"repository":"user","branch":"main","sandboxId":")" + sb + R"(","env":{"A":"1"}})", 0,
       R"({"A":"1"})"},
      {"repo_not_in_sandbox",
       R"({"repository":"account","branch":"main","sandboxId":")" + sb + R"(","env":{"A":"1"}})", 0,
       R"({"A":"1"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Response res = Do("POST", "/api/deployments/new", c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_TRUE(micro.WaitCommands(i + 1));
    auto commands = micro.Commands();
    const auto& data = commands[i].data.as_object();
    EXPECT_EQ(data.contains("hostPort") ? data.at("hostPort").as_int64() : 0, c.hostPort);
    EXPECT_EQ(base::json::Encode(data.at("env")), c.env);
    auto row = st_->GetDeployment(answeredID(res));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->hostPort, c.hostPort);
    EXPECT_EQ((*row)->sandboxId, data.at("sandboxId").as_string());
  }
}

TEST_F(HandlerTest, CreateMarksTheRowFailedWhenTheFrameCannotBeQueued) {
  Login();
  JamAgent("micro");
  Response res = Do("POST", "/api/deployments/new", R"({"repository":"payment","branch":"main"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"agent buffer full\"}\n");
  auto rows = st_->ListDeployments("", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "FAILED");
}

TEST_F(HandlerTest, ListAppliesTheLimitAndTheSandboxFilter) {
  Login();
  EXPECT_EQ(Do("GET", "/api/deployments").body, "[]\n");
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(st_->StartDeploymentInSandbox(base::newID(), i < 3 ? "sb1" : "", "payment", "main", "u", 0));
  }
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 100}, {"?limit=abc", 100}, {"?limit=0", 100}, {"?limit=-5", 100},
      {"?limit=1000", 100}, {"?limit=500", 120}, {"?limit=7", 7}, {"?limit=%2B7", 7}, {"?limit=+7", 100},
      {"?limit=99999999999999999999", 100}, {"?sandbox=sb1", 3}, {"?sandbox=none", 0}};
  for (const auto& [query, count] : cases) {
    SCOPED_TRACE(query);
    Response res = Do("GET", "/api/deployments" + query);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(JSONBody(res).as_array().size(), count);
  }
  auto first = JSONBody(Do("GET", "/api/deployments?sandbox=sb1&limit=1")).as_array();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("sandboxId"), "sb1");
  EXPECT_EQ(first[0].at("state"), "QUEUED");
}

TEST_F(HandlerTest, StopQueuesTheFrameAndMarksTheRowStopped) {
  Login();
  auto& gateway = Connect("gateway", testing::Silent());
  auto& micro = Connect("micro", testing::Silent());
  ASSERT_TRUE(st_->StartDeploymentInSandbox("d1", "", "api-gateway", "main", "u", 0));

  // Without node the stored repository picks the agent.
  Response res = Do("POST", "/api/deployments/stop", R"({"id":"d1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  ASSERT_TRUE(gateway.WaitCommands(1));
  EXPECT_EQ(gateway.Frames()[0], R"({"id":"d1","op":"stop"})");
  auto row = st_->GetDeployment("d1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "STOPPED");
  EXPECT_GT((*row)->completedAt, 0);

  // With node the id is not checked.
  EXPECT_EQ(Do("POST", "/api/deployments/stop", R"({"id":"nope","node":"micro"})").body,
            "{\"ok\":true}\n");
  ASSERT_TRUE(micro.WaitCommands(1));
  EXPECT_EQ(micro.Frames()[0], R"({"id":"nope","op":"stop"})");
}

TEST_F(HandlerTest, DeploymentStoreFailuresAreServerErrors) {
  Login();
  Connect("micro", testing::Silent());
  ASSERT_TRUE(st_->Close());
  ExpectAnswers({{"GET", "/api/deployments", "", 500},
                 {"POST", "/api/deployments/new", R"({"repository":"payment","branch":"main"})", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

TEST_F(HandlerTest, PasswordsReachNeitherTheLogNorTheDataDirectory) {
  ::testing::internal::CaptureStderr();
  Login();
  Connect("micro", testing::Silent());
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  Response login = Do("POST", "/api/login", R"({"username":"bo","password":"login-secret-1"})", "");
  ASSERT_EQ(login.status, 200);
  ASSERT_EQ(Do("POST", "/api/deployments/new",
               R"({"repository":"payment","branch":"main","username":"bo","password":"deploy-secret-2"})")
                .status,
            200);
  ASSERT_EQ(Do("POST", "/api/sandboxes/" + sandbox.id + "/deploy/payment",
               R"({"branch":"main","username":"bo","password":"deploy-secret-3"})")
                .status,
            200);
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st_->Close());
  std::string stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (entry.is_regular_file()) stored += kivo::testing::ReadFile(entry.path().string());
  }
  for (const char* secret : {"login-secret-1", "deploy-secret-2", "deploy-secret-3"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kivo::api
