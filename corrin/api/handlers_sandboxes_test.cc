/*
 * Drives the sandbox handlers over HTTP against a real store and scripted agents, and compares the
 * answers with exact JSON. The tests keep apart two views of a sandbox: the record a handler
 * answers with, and the rows the store holds afterwards, which may carry times, branches or copied
 * services that the answer lacks. Deploy tests also check the frame sent to the agent and the
 * state of the deployment row. Login() connects the gateway agent only, so a test that deploys a
 * service on micro has to connect that agent itself.
 */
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

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The parameter's target may contain {sb}, because a sandbox id is only known once the test has
// made the sandbox.
class SandboxChecks : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SandboxChecks, AnswersInOrderOfChecks) {
  const auto& c = GetParam();
  Login();
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  std::string target = replaceAll(c.target, "{sb}", sandbox.id);
  // The case is copied with the real target. It borrows the text through c_str(), so target has to
  // stay alive during the call.
  ExpectAnswer({c.name, c.method, target.c_str(), c.body, c.status, c.response});
  // None of these writes anything.
  auto list = st_->ListSandboxes();
  ASSERT_TRUE(list);
  // The one row is the sandbox made above, so neither a refused create nor a refused clone has
  // left a record behind.
  EXPECT_EQ(list->size(), 1u);
  auto rows = st_->ListDeployments("", 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// Several cases carry more than one fault or a near miss, to pin down which check answers.
// create_bad_json has a valid name but a services object, so decoding fails first;
// deploy_without_repo and deploy_too_deep have one piece too few and one too many.
// deploy_agent_away passes every check up to the agent, since payment belongs to micro and only
// the gateway is connected.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxChecks,
    ::testing::Values(
        RequestCase{"list_patch", "PATCH", "/api/sandboxes", "", 405, "method not allowed\n"},
        RequestCase{"create_bad_json", "POST", "/api/sandboxes", R"({"name":"x","services":{}})",
                    400, "bad json\n"},
        RequestCase{"create_no_name", "POST", "/api/sandboxes", "{}", 400,
                    "{\"error\":\"name required\"}\n"},
        RequestCase{"create_taken_name", "POST", "/api/sandboxes", R"({"name":"sb"})", 400,
                    "{\"error\":\"constraint failed: UNIQUE constraint failed: sandboxes.name "
                    "(2067)\"}\n"},
        RequestCase{"empty_id", "GET", "/api/sandboxes/", "", 404, "not found\n"},
        RequestCase{"trailing_slash", "GET", "/api/sandboxes/{sb}/", "", 404, "not found\n"},
        RequestCase{"deploy_without_repo", "POST", "/api/sandboxes/{sb}/deploy", "", 404,
                    "not found\n"},
        RequestCase{"deploy_too_deep", "POST", "/api/sandboxes/{sb}/deploy/x/y", "", 404,
                    "not found\n"},
        RequestCase{"other_middle", "POST", "/api/sandboxes/{sb}/build/payment", "", 404,
                    "not found\n"},
        RequestCase{"by_id_patch", "PATCH", "/api/sandboxes/{sb}", "", 405,
                    "method not allowed\n"},
        RequestCase{"get_missing", "GET", "/api/sandboxes/nope", "", 404, "not found\n"},
        RequestCase{"put_bad_json", "PUT", "/api/sandboxes/{sb}", "[1]", 400, "bad json\n"},
        RequestCase{"put_missing", "PUT", "/api/sandboxes/nope", R"({"name":"n"})", 404,
                    "not found\n"},
        RequestCase{"delete_missing", "DELETE", "/api/sandboxes/nope", "", 404, "not found\n"},
        RequestCase{"clone_get", "GET", "/api/sandboxes/clone", "", 405, "POST only\n"},
        RequestCase{"clone_bad_json", "POST", "/api/sandboxes/clone", "", 400, "bad json\n"},
        RequestCase{"clone_no_name", "POST", "/api/sandboxes/clone", R"({"templateId":"t"})", 400,
                    "{\"error\":\"templateId and name required\"}\n"},
        RequestCase{"clone_missing_template", "POST", "/api/sandboxes/clone",
                    R"({"templateId":"nope","name":"n"})", 404, "template not found\n"},
        RequestCase{"deploy_get", "GET", "/api/sandboxes/{sb}/deploy/payment", "", 405,
                    "POST only\n"},
        RequestCase{"deploy_bad_json", "POST", "/api/sandboxes/{sb}/deploy/payment",
                    R"({"branch":"main","env":[]})", 400, "bad json\n"},
        RequestCase{"deploy_no_branch", "POST", "/api/sandboxes/{sb}/deploy/payment", "{}", 400,
                    "{\"error\":\"branch required\"}\n"},
        // The sandbox is looked up before the repository.
        RequestCase{"deploy_missing_sandbox", "POST", "/api/sandboxes/nope/deploy/other",
                    R"({"branch":"main"})", 404, "sandbox not found\n"},
        RequestCase{"deploy_repo_not_in_sandbox", "POST", "/api/sandboxes/{sb}/deploy/account",
                    R"({"branch":"main"})", 400, "{\"error\":\"repo not in sandbox\"}\n"},
        RequestCase{"deploy_agent_away", "POST", "/api/sandboxes/{sb}/deploy/payment",
                    R"({"branch":"main"})", 503, "{\"error\":\"agent micro not connected\"}\n"}),
    testing::CaseName);

TEST_F(HandlerTest, CreateAnswersTheRecordAsBuiltWithStoreIDs) {
  Login();
  EXPECT_EQ(Do("GET", "/api/sandboxes").body, "[]\n");
  Response res = Do("POST", "/api/sandboxes",
                    R"({"name":"team","gatewayBranch":"gw","gatewayHostPort":8080,)"
                    R"("services":[{"repo":"payment","branch":"main","hostPort":9000,"useOcp":true}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = JSONBody(res);
  std::string id(body.at("id").as_string());
  ASSERT_EQ(id.size(), 16u);
  // The service ids show that the store filled in the handler's record: each is the sandbox id, a
  // dash and the repo. Both times are still 0, and the unset gatewayEnvId is left out of the JSON.
  EXPECT_EQ(res.body, R"({"id":")" + id +
                          R"(","name":"team","gatewayBranch":"gw","gatewayHostPort":8080,)"
                          R"("createdAt":0,"updatedAt":0,"services":[{"id":")" +
                          id + R"(-payment","sandboxId":")" + id +
                          R"(","repo":"payment","branch":"main","hostPort":9000,"useOcp":true}]})"
                          "\n");

  auto list = JSONBody(Do("GET", "/api/sandboxes")).as_array();
  ASSERT_EQ(list.size(), 1u);
  // The times exist only in the stored row, so they show up once the record is read back.
  EXPECT_GT(list[0].at("createdAt").as_int64(), 0);
  auto one = JSONBody(Do("GET", "/api/sandboxes/" + id));
  EXPECT_EQ(one.at("services").as_array()[0].at("id").as_string(), id + "-payment");
  EXPECT_GT(one.at("updatedAt").as_int64(), 0);
}

// payment was deployed in this sandbox and shows feature-f in place of "stored". user was deployed
// only under another sandbox id, which must not count, so it keeps its own branch.
TEST_F(HandlerTest, GetShowsEachServiceWithItsLastDeployedBranch) {
  Login();
  auto sandbox = MakeSandbox("sb", {Service("payment", "", 0, "stored"), Service("user", "", 0, "kept")});
  ASSERT_TRUE(st_->StartDeploymentInSandbox(base::newID(), sandbox.id, "payment", "feature-f", "u", 0));
  ASSERT_TRUE(st_->StartDeploymentInSandbox(base::newID(), "other", "user", "elsewhere", "u", 0));
  auto services = JSONBody(Do("GET", "/api/sandboxes/" + sandbox.id)).at("services").as_array();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].at("branch"), "feature-f");
  EXPECT_EQ(services[1].at("branch"), "kept");
  // The store keeps its own branch.
  auto stored = st_->GetSandbox(sandbox.id);
  ASSERT_TRUE(stored);
  // Reading through the store directly goes around the handler, which changes the branch only in
  // the copy it answers with.
  EXPECT_EQ((*stored->services)[0].branch, "stored");
}

TEST_F(HandlerTest, PutReplacesTheSandboxAndDeleteRemovesIt) {
  Login();
  auto sandbox = MakeSandbox("sb", {Service("payment"), Service("user")});
  // The body names one service where two were stored. The old ones must disappear and not stay
  // beside the new one, since an update replaces the whole list.
  Response res = Do("PUT", "/api/sandboxes/" + sandbox.id,
                    R"({"name":"renamed","services":[{"repo":"account"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  // The answer is the record built from the request, hence the zero times. A port of 0 is left
  // out, while useOcp is written even when false.
  EXPECT_EQ(res.body, R"({"id":")" + sandbox.id +
                          R"(","name":"renamed","createdAt":0,"updatedAt":0,"services":[{"id":")" +
                          sandbox.id + R"(-account","sandboxId":")" + sandbox.id +
                          R"(","repo":"account","useOcp":false}]})"
                          "\n");
  auto stored = st_->GetSandbox(sandbox.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "renamed");
  ASSERT_EQ(stored->services->size(), 1u);

  MakeSandbox("taken", {});
  // Renaming runs into the same unique name rule as creating, and the handler answers it with 400,
  // keeping 404 for an unknown id.
  res = Do("PUT", "/api/sandboxes/" + sandbox.id, R"({"name":"taken"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\"error\":\"constraint failed: UNIQUE constraint failed: sandboxes.name (2067)\"}\n");

  EXPECT_EQ(Do("DELETE", "/api/sandboxes/" + sandbox.id).body, "{\"ok\":true}\n");
  // The delete is confirmed by a fresh read, since its own answer only says ok.
  EXPECT_EQ(Do("GET", "/api/sandboxes/" + sandbox.id).status, 404);
}

// The answer and the stored sandbox differ on purpose: the handler answers with a record holding
// only id and name, while the branch, the service and its port are copied from the template inside
// the store.
TEST_F(HandlerTest, CloneAnswersTheBareRecordAndStoresTheTemplateCopy) {
  Login();
  store::Template tmpl;
  tmpl.id = "t1";
  tmpl.name = "blueprint";
  tmpl.gatewayBranch = "gw";
  store::TemplateService service;
  service.repo = "payment";
  service.hostPort = 9000;
  tmpl.services = std::vector{service};
  ASSERT_TRUE(st_->CreateTemplate(tmpl));

  Response res = Do("POST", "/api/sandboxes/clone", R"({"templateId":"t1","name":"copy"})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id(JSONBody(res).at("id").as_string());
  // services is null and not an empty list, because the handler's record never had a list set.
  EXPECT_EQ(res.body, R"({"id":")" + id + R"(","name":"copy","createdAt":0,"updatedAt":0,"services":null})"
                                           "\n");
  auto stored = JSONBody(Do("GET", "/api/sandboxes/" + id));
  EXPECT_EQ(stored.at("gatewayBranch"), "gw");
  EXPECT_EQ(stored.at("services").as_array()[0].at("hostPort"), 9000);

  res = Do("POST", "/api/sandboxes/clone", R"({"templateId":"t1","name":"copy"})");
  // The template exists this time, so the failure is the taken name: 400 with the store's text,
  // not the 404 of a missing template.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\"error\":\"constraint failed: UNIQUE constraint failed: sandboxes.name (2067)\"}\n");
}

// A deployment is a queued frame and not a call: it has no id member, and the agent's silence does
// not hold up the answer. Unlike the sandbox JSON, the frame writes members with empty values too,
// here hostPort 0 and an empty env.
TEST_F(HandlerTest, SandboxDeployWritesEveryMemberAndTheServicePort) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  Response res = Do("POST", "/api/sandboxes/" + sandbox.id + "/deploy/payment",
                    R"({"branch":"main","username":"u","password":"p"})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id(JSONBody(res).at("id").as_string());
  ASSERT_TRUE(micro.WaitCommands(1));
  EXPECT_EQ(micro.Frames()[0], R"({"data":{"deploymentId":")" + id + R"(","sandboxId":")" +
                                   sandbox.id +
                                   R"(","repository":"payment","branch":"main","hostPort":0,)"
                                   R"("env":{},"username":"u","password":"p"},"op":"deploy"})");
  auto row = st_->GetDeployment(id);
  ASSERT_TRUE(row && *row);
  // The silent agent reports no progress, so the row stays in the state it was queued with.
  EXPECT_EQ((*row)->state, "QUEUED");
  // The user on the row is the one logged in, not the username "u" from the body, which is only
  // passed on to the agent.
  EXPECT_EQ((*row)->user, "ana");
  EXPECT_EQ((*row)->sandboxId, sandbox.id);
  EXPECT_EQ((*row)->hostPort, 0);
}

TEST_F(HandlerTest, SandboxDeployLayersTheEnvironments) {
  Login();
  auto& gateway = Agent("gateway");
  // B and C are each set in two layers, so each overlay has a name to win: B goes from 1 to 2
  // through the service, C from 2 to 3 through the request's envId, and A stays 1.
  std::string serviceEnv = MakeEnvironment("svc", {{"B", "2"}, {"C", "2"}});
  std::string requestEnv = MakeEnvironment("req", {{"C", "3"}});
  auto sandbox = MakeSandbox("sb", {Service("api-gateway", serviceEnv, 9090)});
  store::Sandbox withGateway = *st_->GetSandbox(sandbox.id);
  // A decoy: the service entry has port 9090, so an 8080 in the frame or the row would show that
  // the sandbox's gateway fields had leaked into the deployment.
  withGateway.gatewayHostPort = 8080;
  withGateway.gatewayEnvId = requestEnv;
  ASSERT_TRUE(st_->UpdateSandbox(withGateway));

  Response res = Do("POST", "/api/sandboxes/" + sandbox.id + "/deploy/api-gateway",
                    R"({"branch":"main","env":{"A":"1","B":"1"},"envId":")" + requestEnv + R"("})");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(gateway.WaitCommands(2));  // the login probe, then the deploy
  auto deploy = gateway.Commands("deploy");
  ASSERT_EQ(deploy.size(), 1u);
  // The request's envId beats the service's environment, which beats the literal env; only the
  // service entry's port counts.
  EXPECT_EQ(base::json::Encode(deploy[0].data.at("env")), R"({"A":"1","B":"2","C":"3"})");
  EXPECT_EQ(deploy[0].data.at("hostPort"), 9090);
  auto row = st_->GetDeployment(std::string(JSONBody(res).at("id").as_string()));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->hostPort, 9090);
}

// A jammed agent is still connected and passes requireAgent, so the row is written before the send
// fails. It then has to end as FAILED, or it would wait as QUEUED for a deployment that no agent
// received.
TEST_F(HandlerTest, SandboxDeployMarksTheRowFailedWhenTheFrameCannotBeQueued) {
  Login();
  JamAgent("micro");
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  Response res = Do("POST", "/api/sandboxes/" + sandbox.id + "/deploy/payment", R"({"branch":"main"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"agent buffer full\"}\n");
  auto rows = st_->ListDeployments(sandbox.id, 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, "FAILED");
}

TEST_F(HandlerTest, SandboxStoreFailuresAnswerByOperation) {
  Login();
  Connect("micro", testing::Silent());
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  // Closed only after the login and the sandbox are in place, so that the requests below fail in
  // the handlers' own store calls.
  ASSERT_TRUE(st_->Close());
  const std::string sb = "/api/sandboxes/" + sandbox.id;
  // The text is the same everywhere, but the status depends on the fallback of each operation:
  // reading and deleting give 500, while create, replace and clone give 400. The deploy fails
  // while reading the sandbox, hence 500, and never gets as far as the agent.
  ExpectAnswers({{"GET", "/api/sandboxes", "", 500},
                 {"POST", "/api/sandboxes", R"({"name":"n"})", 400},
                 {"GET", sb, "", 500},
                 {"PUT", sb, R"({"name":"n"})", 400},
                 {"DELETE", sb, "", 500},
                 {"POST", "/api/sandboxes/clone", R"({"templateId":"t","name":"n"})", 400},
                 {"POST", sb + "/deploy/payment", R"({"branch":"main"})", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

}  // namespace
}  // namespace kivo::api
