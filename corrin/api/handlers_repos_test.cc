/*
 * Drives the repository, branch, agent and route handlers over HTTP against agents played by
 * scripts, and compares answers, command frames and stored rows with exact text. A script gets
 * each command and returns a reply frame, or nullopt to stay silent, which is how the timeouts and
 * the client that goes away are reached. Login() leaves a gateway agent connected; tests that need
 * no gateway, or one with a script of their own, issue a session cookie directly instead. Commands
 * reach an agent concurrently with the test, so WaitCommands has to come before a look at
 * Commands() or Frames() unless an answer already proves the arrival.
 */
#include <atomic>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/api/handlers_fixture.h"

namespace kivo::api {
namespace {

namespace bj = boost::json;

using testing::HandlerTest;
using testing::JSONBody;
using testing::Limits;
using testing::ReplyFail;
using testing::ReplyOK;
using testing::RequestCase;
using testing::Response;
using testing::Script;
using testing::Service;

// A script that answers op with data (parsed from JSON text) and stays silent otherwise.
Script answer(const std::string& op, const std::string& data) {
  // Both strings are captured by copy, because the script runs long after this function has
  // returned and its reference parameters are gone.
  return [op, data](const protocol::Command& c) -> std::optional<std::string> {
    if (c.op != op) return std::nullopt;
    return ReplyOK(c, bj::parse(data));
  };
}

// A list_branches script: the branches of the repositories it has, a failure for the others.
Script branches(std::map<std::string, std::vector<std::string>> repos) {
  return [repos](const protocol::Command& c) -> std::optional<std::string> {
    if (c.op != "list_branches") return std::nullopt;
    std::string repo(c.data.at("repo").as_string());
    auto it = repos.find(repo);
    if (it == repos.end()) return ReplyFail(c, "unknown repo: " + repo);
    bj::object data;
    // This flag sits inside the data, apart from the frame's own ok. decodeBranchList starts from
    // false and refuses data without it, so leaving it out would make the handler drop these
    // branches.
    data["ok"] = true;
    data["branches"] = bj::array(it->second.begin(), it->second.end());
    return ReplyOK(c, data);
  };
}

// Gives each RequestCase a HandlerTest of its own, so the sandbox named "sb" can be made anew for
// every case.
class RepoChecks : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RepoChecks, AnswersInOrderOfChecks) {
  const auto& c = GetParam();
  Login();
  MakeSandbox("sb", {});
  ExpectAnswer(c);
  // Every case has to be turned away before callAgentPushRoutes; a push_routes command here would
  // mean that a check ran too late.
  EXPECT_TRUE(Agent("gateway").Commands("push_routes").empty());
}

// The push cases follow the handler's order: method, body, sandboxId, store lookup.
// push_routes_object names a sandbox that does not exist and still gets 400, because the body is
// decoded before the store is asked. Plain text bodies come from httpError and storeErr, JSON ones
// from writeErr.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepoChecks,
    ::testing::Values(
        RequestCase{"repos_post", "POST", "/api/repos", "", 405, "GET only\n"},
        RequestCase{"branches_post", "POST", "/api/repos/branches?repo=x", "", 405, "GET only\n"},
        RequestCase{"branches_no_repo", "GET", "/api/repos/branches?repo=", "", 400,
                    "{\"error\":\"repo required\"}\n"},
        RequestCase{"agents_post", "POST", "/api/agents", "", 405, "GET only\n"},
        RequestCase{"routes_post", "POST", "/api/routes", "", 405, "GET only\n"},
        RequestCase{"push_get", "GET", "/api/routes/push", "", 405, "POST only\n"},
        RequestCase{"push_bad_json", "POST", "/api/routes/push", "", 400, "bad json\n"},
        RequestCase{"push_routes_object", "POST", "/api/routes/push",
                    R"({"sandboxId":"x","routes":{}})", 400, "bad json\n"},
        RequestCase{"push_no_sandbox", "POST", "/api/routes/push", R"({"routes":[]})", 400,
                    "{\"error\":\"sandboxId required\"}\n"},
        RequestCase{"push_missing_sandbox", "POST", "/api/routes/push",
                    R"({"sandboxId":"nope","routes":[{"key":"a_url","value":"v"}]})", 404,
                    "sandbox not found\n"}),
    testing::CaseName);

// The three list handlers loop over no nodes and write the empty array they started with. The
// routes come from one fixed agent, so its absence is an error and not an empty answer.
TEST_F(HandlerTest, ListsAreEmptyWithoutAgents) {
  // Login() would bring up a gateway agent, and this test needs a hub without agents.
  cookie_ = server_->sessions().Issue("ana");
  EXPECT_EQ(Do("GET", "/api/repos").body, "[]\n");
  EXPECT_EQ(Do("GET", "/api/repos/branches?repo=payment").body, "[]\n");
  EXPECT_EQ(Do("GET", "/api/agents").body, "[]\n");
  Response routes = Do("GET", "/api/routes");
  EXPECT_EQ(routes.status, 502);
  EXPECT_EQ(routes.body, "{\"error\":\"agent offline\"}\n");
}

TEST_F(HandlerTest, RepositoriesOfAllAgentsSortedByNodeThenName) {
  cookie_ = server_->sessions().Issue("ana");
  // user is listed before account, so the order expected below can only come from the handler's
  // sort by name within a node. The extra defaultBranch member is ignored and does not show up in
  // the answer.
  Connect("micro", answer("list_repos", R"({"repos":[{"name":"user","path":"/m/user"},)"
                                        R"({"name":"account","path":"/m/account","defaultBranch":"x"}]})"));
  Connect("gateway", answer("list_repos", R"({"repos":[{"name":"api-gateway","path":"/g/gw"}]})"));
  // An agent whose answer does not decode contributes nothing.
  Connect("alpha", answer("list_repos", R"({"repos":"none"})"));
  Response res = Do("GET", "/api/repos");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"([{"name":"api-gateway","node":"gateway","path":"/g/gw"},)"
            R"({"name":"account","node":"micro","path":"/m/account"},)"
            R"({"name":"user","node":"micro","path":"/m/user"}])"
            "\n");
  // alpha is listed here although its repositories were dropped, since this handler reads the
  // connected nodes and sends no command. It does not sort either: the name order, unlike the
  // order of connecting, is what agents_.Nodes() gives.
  EXPECT_EQ(Do("GET", "/api/agents").body,
            R"([{"node":"alpha"},{"node":"gateway"},{"node":"micro"}])"
            "\n");
}

TEST_F(HandlerTest, BranchesOfEveryAgentThatHasTheRepository) {
  cookie_ = server_->sessions().Issue("ana");
  auto& gateway = Connect("gateway", branches({{"shared", {"main", "gw-only"}}}));
  Connect("micro", branches({{"payment", {"main", "dev", "main", "feature"}}, {"shared", {"main", "dev"}}}));
  // The gateway fails for payment and drops out; micro's main, dev, main, feature is sorted to
  // dev, feature, main, main and loses the second main. The sort has to come first, because
  // std::unique only removes equal neighbours.
  EXPECT_EQ(Do("GET", "/api/repos/branches?repo=payment").body, R"(["dev","feature","main"])" "\n");
  // Both agents have this one: main, gw-only from the gateway and main, dev from micro merge into
  // three names, with main counted once.
  EXPECT_EQ(Do("GET", "/api/repos/branches?repo=shared").body, R"(["dev","gw-only","main"])" "\n");
  // Every agent is asked, not only the one that deploys the repository.
  EXPECT_EQ(gateway.Commands("list_branches").size(), 2u);
}

// The odd spacing in the scripted frame is the point of the test: a handler that parsed the reply
// and encoded it again would lose the spaces and fail the comparison.
TEST_F(HandlerTest, RoutesPassTheGatewayReplyThroughUnchanged) {
  cookie_ = server_->sessions().Issue("ana");
  // Captured by reference, so that the agent already connected can switch from success to failure
  // between the two requests.
  std::atomic<bool> ok = true;
  auto& gateway = Connect("gateway", [&ok](const protocol::Command& c) -> std::optional<std::string> {
    if (c.op != "list_routes") return std::nullopt;
    if (!ok.load()) return R"({"op":"reply","id":")" + c.id + R"(","ok":false,"error":"read config: gone","data":null})";
    return R"({ "op" : "reply", "id":")" + c.id +
           R"(", "ok":true, "data":{"ok":true,"branch":"main","routes":{"a_url":"http://a"},)"
           R"("defaults":{},"overrides":{},"configPath":"/cfg.php"} })";
  });
  Response res = Do("GET", "/api/routes");
  ASSERT_TRUE(gateway.WaitCommands(1));
  // The hub picks the id of a call, so the expected frames can only be built after reading it back
  // from the received command.
  std::string id = gateway.Commands()[0].id;
  EXPECT_EQ(gateway.Frames()[0], R"({"data":{},"id":")" + id + R"(","op":"list_routes"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, "application/json");
  // No newline follows the frame, unlike the bodies written by writeJSON, because the handler
  // moves the frame into the response body itself.
  EXPECT_EQ(res.body, R"({ "op" : "reply", "id":")" + id +
                          R"(", "ok":true, "data":{"ok":true,"branch":"main","routes":{"a_url":"http://a"},)"
                          R"("defaults":{},"overrides":{},"configPath":"/cfg.php"} })");

  // A gateway that reports a failure still counts as a gateway that answered: the handler only
  // checks that a reply came, so the status stays 200 and the front end finds ok false in the
  // body. 502 is left for a call without a reply.
  ok = false;
  res = Do("GET", "/api/routes");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"op":"reply","id":")" + gateway.Commands()[1].id +
                          R"(","ok":false,"error":"read config: gone","data":null})");
}

TEST_F(HandlerTest, RoutesFromASilentGatewayEndAfterFiveSeconds) {
  cookie_ = server_->sessions().Issue("ana");
  Connect("gateway", testing::Silent());
  // No limit is shortened in this test, so the request really waits until the query deadline ends
  // the call.
  Response res = Do("GET", "/api/routes");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":\"context deadline exceeded\"}\n");
  // An expired call must also leave the hub's table; otherwise each silent agent would leave an
  // entry behind.
  EXPECT_EQ(hub_.PendingCalls(), 0u);
}

// Three pushes in a row: to an absent gateway, to one that accepts, and to one that refuses. The
// store is written before the gateway is called, so its rows follow the request in all three,
// whatever the gateway does.
TEST_F(HandlerTest, PushStoresTheRoutesThenCallsTheGateway) {
  Login();
  auto sandbox = MakeSandbox("sb", {Service("payment")});
  // The first route brings its own id and a foreign sandboxId, the second neither. The store keeps
  // r1, overwrites "other" with the sandbox being pushed, and builds the missing id from the
  // sandbox id and the key, giving "<sandbox>-user_url".
  const std::string body = R"({"sandboxId":")" + sandbox.id +
                           R"(","routes":[{"id":"r1","sandboxId":"other","key":"pay_url","value":"http://p",)"
                           R"("targetOcp":true},{"key":"user_url","value":""}]})";

  // Offline: the routes are stored all the same.
  Disconnect("gateway");
  Response res = Do("POST", "/api/routes/push", body);
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":\"agent offline\"}\n");
  auto stored = st_->ListRoutes(sandbox.id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].id, "r1");
  EXPECT_EQ((*stored)[0].sandboxId, sandbox.id);
  EXPECT_EQ((*stored)[1].id, sandbox.id + "-user_url");

  std::atomic<bool> fail = false;
  auto& online = Connect("gateway", [&fail, sb = sandbox.id](const protocol::Command& c) -> std::optional<std::string> {
    if (c.op != "push_routes") return std::nullopt;
    if (fail.load()) return ReplyFail(c, "apache reload: exit status 1");
    return ReplyOK(c, bj::parse(R"({"ok":true,"sandboxId":")" + sb + R"("})"));
  });
  // The same body goes in a second time while r1 is already stored. It succeeds because SetRoutes
  // replaces the sandbox's rows; adding to them would collide on the ids.
  res = Do("POST", "/api/routes/push", body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  ASSERT_TRUE(online.WaitCommands(1));
  // Only key, value and targetOcp travel to the gateway, while ids stay in the store. An empty
  // value is sent as it is, and a targetOcp missing from the request goes out as false.
  EXPECT_EQ(base::json::Encode(online.Commands()[0].data),
            R"({"routes":[{"key":"pay_url","value":"http://p","targetOcp":true},)"
            R"({"key":"user_url","value":"","targetOcp":false}],"sandboxId":")" +
                sandbox.id + R"("})");

  // The gateway's own failure text is the answer.
  fail = true;
  // The refusal arrives as a normal reply with ok false; callAgentPushRoutes turns its error text
  // into a failed status, which the handler answers with 502.
  res = Do("POST", "/api/routes/push", R"({"sandboxId":")" + sandbox.id + R"(","routes":[]})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":\"apache reload: exit status 1\"}\n");
  // An empty list deletes the stored routes and pushes an empty list.
  ASSERT_TRUE(online.WaitCommands(2));
  EXPECT_EQ(base::json::Encode(online.Commands()[1].data.at("routes")), "[]");
  EXPECT_TRUE(st_->ListRoutes(sandbox.id)->empty());
}

// Covers a failure in SetRoutes and then one in GetSandbox. Both happen before the push, so the
// gateway must not hear of either request.
TEST_F(HandlerTest, PushStoreFailuresAreServerErrors) {
  Login();
  auto sandbox = MakeSandbox("sb", {});
  // Two routes without ids and with one key collide on the generated id.
  Response res = Do("POST", "/api/routes/push",
                    R"({"sandboxId":")" + sandbox.id +
                        R"(","routes":[{"key":"a_url","value":"1"},{"key":"a_url","value":"2"}]})");
  EXPECT_EQ(res.status, 500);
  // Both routes get the id "<sandbox>-a_url", so the second insert breaks the uniqueness of
  // routes.id, and the store's own text is passed on in the answer.
  EXPECT_NE(res.body.find("routes.id"), std::string::npos) << res.body;
  EXPECT_TRUE(Agent("gateway").Commands("push_routes").empty());
  ASSERT_TRUE(st_->Close());
  // With the store closed, the sandbox lookup is the first step to fail. The error is not a
  // missing record, so storeErr uses the fallback status 500 instead of 404.
  ExpectAnswers({{"POST", "/api/routes/push", R"({"sandboxId":")" + sandbox.id + R"("})", 500}},
                "{\"error\":\"sql: database is closed\"}\n");
}

class ShortReplyLimits : public HandlerTest {
 protected:
  // 200 ms is far below the push deadline, so the hub's reply limit is the one that runs out and
  // the test stays quick.
  ShortReplyLimits() : HandlerTest(Limits{.pushReply = std::chrono::milliseconds(200)}) {}
};

// Two limits guard a push, and the error text tells which one ended it: "rpc timeout" is the hub's
// reply limit, while the context's deadline would read "context deadline exceeded". The empty
// route list is still sent, so there is a call to wait for.
TEST_F(ShortReplyLimits, PushToASilentGatewayEndsWithTheHubsTimeout) {
  Login();
  auto sandbox = MakeSandbox("sb", {});
  Response res = Do("POST", "/api/routes/push", R"({"sandboxId":")" + sandbox.id + R"(","routes":[]})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":\"rpc timeout\"}\n");
}

// A client that goes away ends the calls its request waits on at once; the push is not one of
// them.
class ClientGone : public HandlerTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ClientGone, EndsTheWaitingCall) {
  const auto& c = GetParam();
  cookie_ = server_->sessions().Issue("ana");
  auto& gateway = Connect("gateway", testing::Silent());
  SendAndLeave(c.method, c.target, c.body);
  // Without this wait the check below could pass too early, since no call is pending before the
  // handler has made one.
  ASSERT_TRUE(gateway.WaitCommands(1));
  // Well inside the calls' own limits (5 and 10 seconds).
  EXPECT_TRUE(kivo::testing::WaitFor([&] { return hub_.PendingCalls() == 0; }, std::chrono::seconds(3)));
}

// The status 0 and the empty response are placeholders that the test does not read, because the
// client leaves before an answer exists. Login belongs here because it waits on a gateway call as
// well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientGone,
    ::testing::Values(RequestCase{"login", "POST", "/api/login", R"({"username":"a","password":"b"})", 0, ""},
                      RequestCase{"repos", "GET", "/api/repos", "", 0, ""},
                      RequestCase{"branches", "GET", "/api/repos/branches?repo=x", "", 0, ""},
                      RequestCase{"routes", "GET", "/api/routes", "", 0, ""}),
    testing::CaseName);

TEST_F(HandlerTest, PushOutlivesAGoneClientWhileOtherCallsEnd) {
  cookie_ = server_->sessions().Issue("ana");
  auto& gateway = Connect("gateway", [](const protocol::Command& c) -> std::optional<std::string> {
    bj::object data;
    data["ok"] = true;
    return ReplyOK(c, data);
  });
  auto sandbox = MakeSandbox("sb", {});
  // The context is canceled before any handler starts, so the outcome does not depend on whether
  // the cancellation or the agent's reply comes first.
  auto gone = base::Context::WithCancel(nullptr);
  gone->Cancel();

  // The push handler ignores the context it is given, and callAgentPushRoutes builds its own from
  // Background(), so the canceled one cannot end this call.
  Response push = Invoke("POST", "/api/routes/push", R"({"sandboxId":")" + sandbox.id + R"(","routes":[]})", gone);
  EXPECT_EQ(push.status, 200);
  EXPECT_EQ(push.body, "{\"ok\":true}\n");

  // The same agent answers these too, but the gone client's context ends them first.
  Response routes = Invoke("GET", "/api/routes", "", gone);
  EXPECT_EQ(routes.status, 502);
  EXPECT_EQ(routes.body, "{\"error\":\"context canceled\"}\n");
  Response login = Invoke("POST", "/api/login", R"({"username":"a","password":"b"})", gone);
  // The gateway's script would have answered ok, so the refusal comes from the canceled context.
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(Invoke("GET", "/api/repos", "", gone).body, "[]\n");
  // One command for each of the four requests: cancellation ends the wait for a reply and does not
  // hold back the frame.
  EXPECT_TRUE(gateway.WaitCommands(4));
}

}  // namespace
}  // namespace kivo::api
