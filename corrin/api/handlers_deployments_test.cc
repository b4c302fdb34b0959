/*
 * Drives the deployment routes through the handler fixture: a request goes in through Do, and the
 * tests compare the answer, the frames a test agent received and the rows in the store. A test
 * logs in before its first request, and one that needs a deploy accepted for the micro node
 * connects that agent too, because creation checks the connection before it writes a row. Frames
 * arrive on their own time, so WaitCommands comes before reading them. DeploymentDetail writes its
 * deployments straight into the store under a clock it sets, which lets times be compared exactly.
 */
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
  // No case may leave a row behind: a refused create returns before queueDeployment, which is
  // where the row is written.
  auto rows = st_->ListDeployments("", 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// The handlers check the method, then the body, then the required fields, then the agent, and each
// case fails at one of these steps. new_agent_away is a valid request, so it gets as far as
// requireAgent, where payment maps to the unconnected micro. The tail cases get 400 although the
// deployment does not exist, because tail is parsed before the lookup; %2B1 decodes to +1, which
// parseCount refuses since it takes digits only. Plain-text answers come from httpError, JSON ones
// from writeErr.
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
                    "{\"error\":\"agent not reachable\"}\n"},
        RequestCase{"detail_post", "POST", "/api/deployments/0123456789abcdef", "", 405, "GET only\n"},
        RequestCase{"logs_delete", "DELETE", "/api/deployments/0123456789abcdef/logs", "", 405,
                    "GET only\n"},
        RequestCase{"detail_missing", "GET", "/api/deployments/0123456789abcdef", "", 404,
                    "{\"error\":\"deployment not found\"}\n"},
        RequestCase{"logs_missing", "GET", "/api/deployments/0123456789abcdef/logs?tail=5", "", 404,
                    "{\"error\":\"deployment not found\"}\n"},
        RequestCase{"detail_no_id", "GET", "/api/deployments/", "", 404, "not found\n"},
        RequestCase{"detail_other_path", "GET", "/api/deployments/0123456789abcdef/stages", "", 404,
                    "not found\n"},
        RequestCase{"logs_tail_text", "GET", "/api/deployments/0123456789abcdef/logs?tail=abc", "", 400,
                    "{\"error\":\"tail must be a non-negative integer\"}\n"},
        RequestCase{"logs_tail_negative", "GET", "/api/deployments/0123456789abcdef/logs?tail=-1", "", 400,
                    "{\"error\":\"tail must be a non-negative integer\"}\n"},
        RequestCase{"logs_tail_signed", "GET", "/api/deployments/0123456789abcdef/logs?tail=%2B1", "", 400,
                    "{\"error\":\"tail must be a non-negative integer\"}\n"},
        RequestCase{"logs_tail_fraction", "GET", "/api/deployments/0123456789abcdef/logs?tail=1.5", "", 400,
                    "{\"error\":\"tail must be a non-negative integer\"}\n"}),
    testing::CaseName);

// The id of a {"id": ...} answer.
std::string answeredID(const Response& res) {
  auto body = JSONBody(res);
  // An answer without an id, such as an error object, gives an empty string, so the caller's next
  // expectation fails instead of at() throwing.
  if (!body.is_object() || !body.as_object().contains("id")) return "";
  return std::string(body.at("id").as_string());
}

// Follows one accepted create to its three results: the id in the answer, the deploy frame and the
// stored row.
TEST_F(HandlerTest, CreateRecordsTheDeploymentAndQueuesItsFrame) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  // The body carries a member the decoder does not bind, "extra". It must neither cause a 400 nor
  // show up in the frame.
  Response res = Do("POST", "/api/deployments/new",
                    R"({"repository":"payment","branch":"main","env":{"A":"1"},)"
                    R"("username":"git-user","password":"git-pw","extra":[1]})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string id = answeredID(res);
  ASSERT_EQ(id.size(), 16u);

  // Empty sandboxId and zero hostPort stay out of a direct deploy's frame; it has no id member.
  ASSERT_TRUE(micro.WaitCommands(1));
  // The frame is compared as text, so the order of its members is checked along with their values.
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
  // WaitCommands takes the agent's running total, so the second deploy waits for 2 and is read at
  // index 1.
  ASSERT_TRUE(micro.WaitCommands(2));
  EXPECT_EQ(micro.Frames()[1].find("\"env\""), std::string::npos) << micro.Frames()[1];
}

// resolveNode compares the whole name: another letter case, a trailing space or an extra character
// sends the deployment to micro.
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
    // toMicro counts the frames expected so far. The api-gateway case leaves it at 0, so that
    // round waits for nothing; the four others raise it to 4.
    ASSERT_TRUE(micro.WaitCommands(toMicro));
  }
  auto toGateway = Agent("gateway").Commands("deploy");
  ASSERT_EQ(toGateway.size(), 1u);
  EXPECT_EQ(toGateway[0].data.at("repository"), "api-gateway");
  EXPECT_EQ(micro.Commands("deploy").size(), toMicro);
  // The counts alone would not show that two frames had been swapped, so the repository in each
  // one is checked as well.
  for (const auto& command : micro.Commands("deploy")) {
    EXPECT_NE(command.data.at("repository"), "api-gateway");
  }
}

// The port and environment of a sandbox's service fill in what the request leaves open. When the
// sandbox, the service or the environment is missing, the deployment still goes ahead with the
// request's own values.
TEST_F(HandlerTest, CreateTakesPortAndEnvironmentFromTheSandboxService) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  std::string envId = MakeEnvironment("payment-env", {{"B", "3"}, {"C", "4"}});
  std::string goneEnv = MakeEnvironment("gone", {{"X", "9"}});
  auto sandbox = MakeSandbox("sb", {Service("payment", envId, 9000), Service("user", goneEnv)});
  // The environment is deleted after the sandbox has been made with it, so the user service keeps
  // an id that no longer resolves and overlayEnvironment adds nothing.
  ASSERT_TRUE(st_->DeleteEnvironment(goneEnv));

  struct Case {
    const char* name;
    std::string body;
    int hostPort;
    const char* env;
  };
  const std::string sb = sandbox.id;
  // In the first case the request has A=1 and B=2 and the stored environment B=3 and C=4: B is
  // overwritten and C added, giving 1, 3, 4, and the missing port becomes 9000. In the second the
  // port 8081 is not 0 and therefore stays, while the environment still comes from the sandbox.
  // The last three find nothing to add.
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
    // One agent serves the whole table, so case i has its frame at index i once i + 1 commands
    // have arrived.
    ASSERT_TRUE(micro.WaitCommands(i + 1));
    auto commands = micro.Commands();
    const auto& data = commands[i].data.as_object();
    // A zero port is left out of the frame, so a missing member is read as 0.
    EXPECT_EQ(data.contains("hostPort") ? data.at("hostPort").as_int64() : 0, c.hostPort);
    EXPECT_EQ(base::json::Encode(data.at("env")), c.env);
    auto row = st_->GetDeployment(answeredID(res));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->hostPort, c.hostPort);
    // The requested sandbox id is kept in the row and the frame even when no such sandbox exists,
    // as with "nope".
    EXPECT_EQ((*row)->sandboxId, data.at("sandboxId").as_string());
  }
}

// The agent is connected, so requireAgent lets the request through and the row is written.
// SendToAgent then refuses the frame, and queueDeployment has to append a failed status to the row
// it has just made.
TEST_F(HandlerTest, CreateMarksTheRowFailedWhenTheFrameCannotBeQueued) {
  Login();
  JamAgent("micro");
  Response res = Do("POST", "/api/deployments/new", R"({"repository":"payment","branch":"main"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"agent buffer full\"}\n");
  auto rows = st_->ListDeployments("", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Without that event the row would stay QUEUED for good, since no agent knows of the deployment.
  EXPECT_EQ((*rows)[0].state, "FAILED");
}

TEST_F(HandlerTest, ListAppliesTheLimitAndTheSandboxFilter) {
  Login();
  EXPECT_EQ(Do("GET", "/api/deployments").body, "[]\n");
  // 120 rows lie above the default of 100 and below the accepted limit of 500, so a default, a
  // wider limit and a small one give different counts. The first three belong to sb1.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(st_->StartDeploymentInSandbox(base::newID(), i < 3 ? "sb1" : "", "payment", "main", "u", 0));
  }
  // Text and numbers beyond 64 bits do not parse and become the default; 0, -5 and 1000 do parse,
  // and the store itself answers them with 100 rows. %2B7 decodes to "+7", which parseInt accepts,
  // while a bare + decodes to a space, so " 7" does not parse.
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
  // The sb1 rows are the oldest and listings run newest first. A limit applied before the filter
  // would keep one row without a sandbox and return nothing.
  auto first = JSONBody(Do("GET", "/api/deployments?sandbox=sb1&limit=1")).as_array();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("sandboxId"), "sb1");
  EXPECT_EQ(first[0].at("state"), "QUEUED");
}

// Builds an event for AppendEvent or EncodeEvent. Progress events name a stage, status events
// leave it empty, and log events use the line and the time.
protocol::Event event(std::string id, std::string kind, std::string stage, std::string state,
                      std::string line = "", std::int64_t at = 0) {
  protocol::Event e;
  e.deploymentId = std::move(id);
  e.kind = std::move(kind);
  e.stage = std::move(stage);
  e.state = std::move(state);
  e.line = std::move(line);
  e.at = at;
  return e;
}

// Deployments made and told through the store, with the server times their events get.
class DeploymentDetail : public HandlerTest {
 protected:
  // The expected JSON spells this base time out: 1700000000000 is t and 1700000000010 is t + 10.
  static constexpr std::int64_t t = 1'700'000'000'000;

  void start(const std::string& id, const std::string& sandbox, int port) {
    clock_ = t - 1;  // the store reads the clock once per write, one past its value
    ASSERT_TRUE(st_->StartDeploymentInSandbox(id, sandbox, "payment", "main", "ana", port));
  }
  // at is the time the store gives the event, not the event's own at field, which progress and
  // status leave at 0. For t + 10 the clock is set to t + 9.
  void record(std::int64_t at, const protocol::Event& e) {
    clock_ = at - 1;
    ASSERT_TRUE(st_->AppendEvent(e));
  }
  // A stage opens with a "starting ..." line and closes with "ok" or with the state FAILED, whose
  // line becomes the stage's error. The state stays empty for ordinary progress.
  void progress(std::int64_t at, const std::string& id, const std::string& stage,
                const std::string& state, const std::string& line) {
    record(at, event(id, protocol::kKindProgress, stage, state, line));
  }
  // Reports on the deployment as a whole, so it carries neither a stage nor a line.
  void status(std::int64_t at, const std::string& id, const std::string& state) {
    record(at, event(id, protocol::kKindStatus, "", state));
  }
};

TEST_F(DeploymentDetail, TellsStagesAndWhyItFailed) {
  Login();
  // A git failure: the stage and the deployment carry the stage's text.
  start("aaaaaaaaaaaaaaa1", "sb1", 8081);
  // This line opens the stage at t + 10 and the "ok" closes it at t + 20, which the answer shows
  // as startedAt ending in 010 and finishedAt ending in 020.
  progress(t + 10, "aaaaaaaaaaaaaaa1", "git fetch", "", "starting git fetch");
  progress(t + 20, "aaaaaaaaaaaaaaa1", "git fetch", "", "ok");
  progress(t + 30, "aaaaaaaaaaaaaaa1", "git checkout", "", "starting git checkout");
  progress(t + 45, "aaaaaaaaaaaaaaa1", "git checkout", protocol::kStateFailed,
           "git checkout: exit status 1: error: pathspec 'nope' did not match");
  // The handler adds the top-level error when the deployment's state is FAILED. failureOf then
  // searches the stages from the end and finds git checkout.
  status(t + 46, "aaaaaaaaaaaaaaa1", protocol::kStateFailed);
  // Refused by its agent: FAILED without a stage.
  start("aaaaaaaaaaaaaaa2", "", 0);
  // No stage was recorded, so failureOf runs through an empty list and returns its fixed text.
  status(t + 5, "aaaaaaaaaaaaaaa2", protocol::kStateFailed);
  // Still building, then stopped: no error, the running stage without an end.
  start("aaaaaaaaaaaaaaa3", "", 0);
  progress(t + 10, "aaaaaaaaaaaaaaa3", "git fetch", "", "starting git fetch");
  progress(t + 11, "aaaaaaaaaaaaaaa3", "git fetch", "", "ok");
  // Nothing closes go build, so it has no finishedAt and its ok is false. No status event is
  // recorded here either, so the deployment is still QUEUED and gets no error.
  progress(t + 12, "aaaaaaaaaaaaaaa3", "go build", "", "starting go build");

  struct Case {
    const char* id;
    std::string json;
  };
  // The bodies are whole texts, so members that must be absent are checked too: the second and
  // third deployments have no sandbox and port 0, and neither member appears.
  const std::vector<Case> cases = {
      {"aaaaaaaaaaaaaaa1",
       R"({"id":"aaaaaaaaaaaaaaa1","sandboxId":"sb1","repository":"payment","branch":"main","user":"ana",)"
       R"("state":"FAILED","hostPort":8081,"startedAt":1700000000000,"stages":[)"
       R"({"stage":"git fetch","startedAt":1700000000010,"finishedAt":1700000000020,"ok":true},)"
       R"({"stage":"git checkout","startedAt":1700000000030,"finishedAt":1700000000045,"ok":false,)"
       R"("error":"git checkout: exit status 1: error: pathspec 'nope' did not match"}],)"
       R"("error":"git checkout: exit status 1: error: pathspec 'nope' did not match"})"},
      {"aaaaaaaaaaaaaaa2",
       R"({"id":"aaaaaaaaaaaaaaa2","repository":"payment","branch":"main","user":"ana","state":"FAILED",)"
       R"("startedAt":1700000000000,"stages":[],"error":"failed before its first stage"})"},
      {"aaaaaaaaaaaaaaa3",
       R"({"id":"aaaaaaaaaaaaaaa3","repository":"payment","branch":"main","user":"ana","state":"QUEUED",)"
       R"("startedAt":1700000000000,"stages":[)"
       R"({"stage":"git fetch","startedAt":1700000000010,"finishedAt":1700000000011,"ok":true},)"
       R"({"stage":"go build","startedAt":1700000000012,"ok":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Response res = Do("GET", std::string("/api/deployments/") + c.id);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "application/json");
    EXPECT_EQ(res.body, c.json + "\n");
  }
  // The listing shows the same record without the story.
  auto listed = JSONBody(Do("GET", "/api/deployments?sandbox=sb1"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  auto detail = JSONBody(Do("GET", "/api/deployments/aaaaaaaaaaaaaaa1")).as_object();
  // The detail is the listed record plus stages and, for a failure, error. With these two removed
  // both must be equal.
  detail.erase("stages");
  detail.erase("error");
  EXPECT_EQ(listed.as_array()[0], boost::json::value(detail));
}

// Tells the same git failure over the agent's connection instead of through the store, so the path
// from a received event to the detail answer is covered as well.
TEST_F(HandlerTest, AFailureReportedByTheAgentCanBeReadBackLater) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  Response created = Do("POST", "/api/deployments/new", R"({"repository":"payment","branch":"nope"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = answeredID(created);
  const std::string text = "git checkout: exit status 1: error: pathspec 'nope' did not match";
  micro.Send(protocol::EncodeEvent(event(id, protocol::kKindProgress, "git fetch", "", "starting git fetch")));
  micro.Send(protocol::EncodeEvent(event(id, protocol::kKindProgress, "git fetch", "", "ok")));
  micro.Send(protocol::EncodeEvent(event(id, protocol::kKindProgress, "git checkout", "", "starting git checkout")));
  micro.Send(protocol::EncodeEvent(event(id, protocol::kKindProgress, "git checkout", "FAILED", text)));
  micro.Send(protocol::EncodeEvent(event(id, protocol::kKindStatus, "", "FAILED")));
  // Declared outside the lambda so that the answer which ended the wait is the one examined below.
  boost::json::value detail;
  // Events are taken in while the test goes on, so the detail is polled. The status event is sent
  // last, and the checks below count on the stage events before it having been stored by then.
  ASSERT_TRUE(kivo::testing::WaitFor([&] {
    detail = JSONBody(Do("GET", "/api/deployments/" + id));
    return detail.is_object() && detail.at("state") == "FAILED";
  }));
  EXPECT_EQ(detail.at("error").as_string(), text);
  const auto& stages = detail.at("stages").as_array();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].at("ok"), true);
  EXPECT_EQ(stages[1].at("stage"), "git checkout");
  EXPECT_EQ(stages[1].at("error").as_string(), text);
  EXPECT_TRUE(stages[1].as_object().contains("finishedAt"));
}

TEST_F(DeploymentDetail, LogsAreThePlainStoredLinesOrTheirTail) {
  Login();
  start("bbbbbbbbbbbbbbb1", "", 0);
  start("bbbbbbbbbbbbbbb2", "", 0);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(st_->AppendEvent(
        event("bbbbbbbbbbbbbbb1", protocol::kKindLog, "", "", "line " + std::to_string(i), t + i)));
  }
  auto stored = st_->TailLogs("bbbbbbbbbbbbbbb1", 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 4u);
  std::string all;
  for (const auto& line : *stored) all += line + "\n";
  ASSERT_NE(all.find(" line 4\n"), std::string::npos) << all;
  // Joins the stored lines from index i to the end. Of four lines, tail=2 is from(2), the third
  // and fourth, and tail=1 is from(3).
  auto from = [&](std::size_t i) {
    std::string out;
    for (; i < stored->size(); ++i) out += (*stored)[i] + "\n";
    return out;
  };
  struct Case {
    const char* target;
    std::string body;
  };
  // tail=0 must give an empty body, although 0 asks the store for the whole log; the handler
  // answers it without calling TailLogs. The 20-digit tail does not fit an int and becomes
  // INT_MAX, so the whole log is returned.
  const std::vector<Case> cases = {
      {"/api/deployments/bbbbbbbbbbbbbbb1/logs", all},
      {"/api/deployments/bbbbbbbbbbbbbbb1/logs?tail=", all},
      {"/api/deployments/bbbbbbbbbbbbbbb1/logs?tail=2", from(2)},
      {"/api/deployments/bbbbbbbbbbbbbbb1/logs?tail=1", from(3)},
      {"/api/deployments/bbbbbbbbbbbbbbb1/logs?tail=0", ""},
      {"/api/deployments/bbbbbbbbbbbbbbb1/logs?tail=99999999999999999999", all},
      {"/api/deployments/bbbbbbbbbbbbbbb2/logs", ""},  // nothing logged yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = Do("GET", c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(DeploymentDetail, StoreFailuresAreServerErrors) {
  Login();
  ASSERT_TRUE(st_->Close());
  // Both routes start with the same GetDeployment call. Its failure has to be told apart from a
  // deployment that was not found, which would be 404.
  ExpectAnswers({{"GET", "/api/deployments/0123456789abcdef", "", 500},
                 {"GET", "/api/deployments/0123456789abcdef/logs", "", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

// The ids are single letters, so the ids of an answer joined into one string show both which rows
// matched and in what order.
TEST_F(HandlerTest, ListFiltersByRepositoryStateAndUser) {
  Login();
  struct Row {
    const char* id;
    const char* sandbox;
    const char* repo;
    const char* user;
    const char* state;
  };
  for (const auto& r : {Row{"a", "sb1", "payment", "ana", "RUNNING"}, Row{"b", "", "user", "bo", "FAILED"},
                        Row{"c", "sb1", "user", "ana", "FAILED"}, Row{"d", "", "payment", "bo", "QUEUED"},
                        Row{"e", "sb2", "payment", "ana b", "FAILED"}}) {
    ASSERT_TRUE(st_->StartDeploymentInSandbox(r.id, r.sandbox, r.repo, "main", r.user, 0));
    // A new row starts as QUEUED; the status event moves it to the state the case needs.
    ASSERT_TRUE(st_->AppendEvent(event(r.id, protocol::kKindStatus, "", r.state)));
  }
  // Rows come newest first, hence "edcba". Values match exactly: "failed" finds nothing, and ana
  // does not match "ana b", whose space may be sent as + or %20. Several filters must hold
  // together, an empty one is ignored, and the limit cuts after filtering, so "ecb" becomes "ec".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "edcba"},
      {"?repository=payment", "eda"},
      {"?state=FAILED", "ecb"},
      {"?state=failed", ""},
      {"?user=ana", "ca"},
      {"?user=ana+b", "e"},
      {"?user=ana%20b", "e"},
      {"?repository=user&state=FAILED", "cb"},
      {"?sandbox=sb1&state=FAILED", "c"},
      {"?state=FAILED&limit=2", "ec"},
      {"?repository=&state=&user=", "edcba"},
      {"?repository=none", ""},
  };
  for (const auto& [query, ids] : cases) {
    SCOPED_TRACE(query);
    Response res = Do("GET", "/api/deployments" + query);
    ASSERT_EQ(res.status, 200);
    auto body = JSONBody(res);
    std::string got;
    for (const auto& d : body.as_array()) got += std::string(d.at("id").as_string());
    EXPECT_EQ(got, ids);
  }
}

TEST_F(HandlerTest, StopQueuesTheFrameAndMarksTheRowStopped) {
  Login();
  auto& gateway = Connect("gateway", testing::Silent());
  auto& micro = Connect("micro", testing::Silent());
  // The row is written straight to the store, so no deploy frame goes out and the stop is the
  // first frame the agent gets.
  ASSERT_TRUE(st_->StartDeploymentInSandbox("d1", "", "api-gateway", "main", "u", 0));

  // Without node the stored repository picks the agent.
  Response res = Do("POST", "/api/deployments/stop", R"({"id":"d1"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  ASSERT_TRUE(gateway.WaitCommands(1));
  // A stop carries the id at the top level and has no data member, unlike a deploy.
  EXPECT_EQ(gateway.Frames()[0], R"({"id":"d1","op":"stop"})");
  auto row = st_->GetDeployment("d1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "STOPPED");
  EXPECT_GT((*row)->completedAt, 0);

  // With node the id is not checked.
  EXPECT_EQ(Do("POST", "/api/deployments/stop", R"({"id":"nope","node":"micro"})").body,
            "{\"ok\":true}\n");
  // A given node makes the handler skip the lookup, so even an id without a row is sent to the
  // agent and answered with ok.
  ASSERT_TRUE(micro.WaitCommands(1));
  EXPECT_EQ(micro.Frames()[0], R"({"id":"nope","op":"stop"})");
}

// A stop sent to a finished deployment must reach the agent and still leave the recorded state and
// completion time as they were.
TEST_F(HandlerTest, StopStillSendsTheFrameButKeepsAFinishedState) {
  Login();
  auto& micro = Connect("micro", testing::Silent());
  struct Case {
    const char* id;
    const char* state;  // set by a status event; "STOPPED" by a first stop
    const char* after;
  };
  const std::vector<Case> cases = {{"queued", "", "STOPPED"},
                                   {"running", "RUNNING", "STOPPED"},
                                   {"failed", "FAILED", "FAILED"},
                                   {"stopped", "STOPPED", "STOPPED"}};
  // Counts the frames over both loops. The first stop of "stopped" is frame 1, so the second loop
  // waits for 2, 3, 4 and 5.
  std::size_t frames = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(st_->StartDeploymentInSandbox(c.id, "", "payment", "main", "u", 0));
    if (std::string(c.state) == "STOPPED") {
      // This row is stopped through the route itself, so the second stop below meets a completion
      // time set by a real one.
      ASSERT_EQ(Do("POST", "/api/deployments/stop", R"({"id":"stopped"})").status, 200);
      ++frames;
    } else if (*c.state != '\0') {
      ASSERT_TRUE(st_->AppendEvent(event(c.id, protocol::kKindStatus, "", c.state)));
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto before = st_->GetDeployment(c.id);
    ASSERT_TRUE(before && *before);
    Response res = Do("POST", "/api/deployments/stop", std::string(R"({"id":")") + c.id + "\"}");
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    ASSERT_TRUE(micro.WaitCommands(++frames));
    EXPECT_EQ(micro.Frames().back(), std::string(R"({"id":")") + c.id + R"(","op":"stop"})");
    auto after = st_->GetDeployment(c.id);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->state, c.after);
    // For a deployment that had already ended, the time must not move; for one still open, the
    // stop has to set it.
    if (std::string((*before)->state) == "FAILED" || std::string((*before)->state) == "STOPPED") {
      EXPECT_EQ((*after)->completedAt, (*before)->completedAt);
    } else {
      EXPECT_GT((*after)->completedAt, 0);
    }
  }
}

TEST_F(HandlerTest, DeploymentStoreFailuresAreServerErrors) {
  Login();
  // Without this agent the create would end in requireAgent with 503 and never reach the closed
  // store.
  Connect("micro", testing::Silent());
  ASSERT_TRUE(st_->Close());
  ExpectAnswers({{"GET", "/api/deployments", "", 500},
                 {"POST", "/api/deployments/new", R"({"repository":"payment","branch":"main"})", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

TEST_F(HandlerTest, PasswordsReachNeitherTheLogNorTheDataDirectory) {
  ::testing::internal::CaptureStderr();
  // The capture is already running here, so whatever login and the agent connection log is
  // searched too.
  Login();
  Connect("micro", testing::Silent());
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  Response login = Do("POST", "/api/login", R"({"username":"bo","password":"login-secret-1"})", "");
  ASSERT_EQ(login.status, 200);
  ASSERT_EQ(Do("POST", "/api/deployments/new",
               R"({"repository":"payment","branch":"main","username":"bo","password":"deploy-secret-2"})")
                .status,
            200);
  // The third password goes in by the sandbox's deploy route, so both ways of starting a
  // deployment are covered.
  ASSERT_EQ(Do("POST", "/api/sandboxes/" + sandbox.id + "/deploy/payment",
               R"({"branch":"main","username":"bo","password":"deploy-secret-3"})")
                .status,
            200);
  std::string logged = ::testing::internal::GetCapturedStderr();
  // The store is closed before its directory is read, so the files are not being written during
  // the scan.
  ASSERT_TRUE(st_->Close());
  std::string stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // The files are joined as raw bytes, so a password is found whichever file holds it.
    if (entry.is_regular_file()) stored += kivo::testing::ReadFile(entry.path().string());
  }
  // Each route was given its own password, so the one printed on failure tells where it came from.
  for (const char* secret : {"login-secret-1", "deploy-secret-2", "deploy-secret-3"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kivo::api
