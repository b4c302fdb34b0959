/*
 * Exercises what an operator reads: health, version, metrics and the audit trail. The tests cause
 * traffic through the API or write audit rows straight to the store, then read the result back
 * over HTTP or from the store. Counters and audit rows are compared exactly, so an extra request
 * in a test, a login included, can change what it must expect.
 */
#include <filesystem>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/api/handlers_fixture.h"
#include "corrin/metrics/build_info.h"
#include "corrin/metrics/testing/exposition.h"

namespace kivo::api {
namespace {

using metrics::testing::Exposition;
using testing::HandlerTest;
using testing::Response;

class OperationsTest : public HandlerTest {
 protected:
  // What /metrics says, read without a session.
  Exposition scrape() {
    Response res = Do("GET", "/metrics", "", "");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.contentType, "text/plain; version=0.0.4; charset=utf-8");
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. A text that
    // does not parse is reported here, and the caller carries on with an empty Exposition.
    auto parsed = Exposition::Parse(res.body);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value_or(Exposition());
  }
};

// The three monitoring routes answer without a session and only to GET.
TEST_F(OperationsTest, HealthVersionAndMetricsNeedNoSession) {
  Response health = Do("GET", "/healthz", "", "");
  EXPECT_EQ(health.status, 200);
  // handleHealthz sends its success through httpError too, hence the plain-text type and the
  // newline after ok.
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.contentType, "text/plain; charset=utf-8");

  Response version = Do("GET", "/api/version", "", "");
  EXPECT_EQ(version.status, 200);
  boost::json::object want;
  want["commit"] = metrics::BuildCommit();
  want["version"] = metrics::BuildVersion();
  EXPECT_EQ(version.body, base::json::Encode(want) + "\n");

  EXPECT_EQ(Do("GET", "/metrics", "", "").status, 200);
  for (const char* target : {"/healthz", "/api/version", "/metrics"}) {
    Response post = Do("POST", target, "", "");
    EXPECT_EQ(post.status, 405) << target;
    EXPECT_EQ(post.body, "GET only\n") << target;
  }
  EXPECT_EQ(Do("GET", "/api/versions", "", "").status, 401) << "only the exact path is let through";
}

TEST_F(OperationsTest, HealthFailsWithTheReasonWhenTheDataDirectoryIsGone) {
  // The store is already open at this point. Check() runs for each health request, so the loss
  // shows at the next one.
  std::filesystem::remove_all(st_->dir());
  Response health = Do("GET", "/healthz", "", "");
  EXPECT_EQ(health.status, 503);
  // Only the fixed start of the check file's name and the system's reason are compared; what
  // follows .check- is left open.
  EXPECT_TRUE(health.body.starts_with("data directory: open " + st_->dir() + "/.check-")) << health.body;
  EXPECT_TRUE(health.body.ends_with(": no such file or directory\n")) << health.body;
}

TEST_F(OperationsTest, CountsRequestsByRoutePatternAndCode) {
  Login();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("GET", "/api/agents").status, 200);
  ASSERT_EQ(Do("GET", "/api/agents", "", "").status, 401);
  ASSERT_EQ(Do("DELETE", "/api/sandboxes/nope").status, 404);
  ASSERT_EQ(Do("GET", "/no/such/path").status, 404);
  // The doubled slash is answered with a redirect, which Do hands back instead of following it.
  ASSERT_EQ(Do("GET", "/api//agents").status, 301);

  auto e = scrape();
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "200"}}), 3);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "401"}}), 1);
  // The id nope stays out of the label: the request counts under the pattern that matched, and one
  // that matches no pattern counts under none.
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/sandboxes/"}, {"code", "404"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "none"}, {"code", "404"}}), 1);
  // The redirect to the clean path counts under the pattern that serves it: a path a client
  // chose never becomes a label.
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "301"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api//agents"}, {"code", "301"}}), 0);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/login"}, {"code", "200"}}), 1);
  // The duration count has no code label, so it adds up the answers of the route: three with 200,
  // one with 401 and one with 301 make 5.
  EXPECT_EQ(e.Count("kivo_http_request_duration_seconds_count", {{"route", "/api/agents"}}), 5);
  EXPECT_GT(e.Count("process_resident_memory_bytes"), 0);
}

TEST_F(OperationsTest, AuditListsNewestFirstWithFilters) {
  // The rows get ids 1 (bo), 2 (cy) and 3 (bo). All carry the same time, so newest first can only
  // show in the ids.
  for (const char* user : {"bo", "cy", "bo"}) {
    ASSERT_TRUE(st_->AppendAudit({.at = 5, .user = user, .client = "10.1.1.1", .action = "sandbox.delete",
                                  .target = std::string("s-") + user}));
  }
  EXPECT_EQ(Do("GET", "/api/audit", "", "").status, 401);
  // A login writes an audit row of its own, so the queries below filter by user or action to see
  // just the seeded rows.
  Login();
  Response bo = Do("GET", "/api/audit?user=bo&limit=1");
  ASSERT_EQ(bo.status, 200);
  EXPECT_EQ(bo.contentType, "application/json");
  EXPECT_EQ(bo.body,
            R"([{"id":3,"at":5,"user":"bo","client":"10.1.1.1","action":"sandbox.delete","target":"s-bo","details":{}}])"
            "\n");
  // Collects the ids of the rows in the order listed. An answer that is not a JSON array gives an
  // empty list, which then fails the comparison instead of throwing.
  auto ids = [&](const std::string& target) {
    std::vector<std::int64_t> out;
    auto rows = testing::JSONBody(Do("GET", target));
    if (rows.is_array()) {
      for (const auto& row : rows.as_array()) out.push_back(row.at("id").as_int64());
    }
    return out;
  };
  EXPECT_EQ(ids("/api/audit?action=sandbox.delete"), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(ids("/api/audit?action=sandbox.delete&target=s-cy"), (std::vector<std::int64_t>{2}));
  // A limit that is not a number is ignored, not refused: all three rows come back.
  EXPECT_EQ(ids("/api/audit?action=sandbox.delete&limit=x"), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(ids("/api/audit?action=sandbox.delete&limit=2"), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(Do("GET", "/api/audit?user=nobody").body, "[]\n");
  EXPECT_EQ(Do("POST", "/api/audit").status, 405);
}


// Contains a double quote, so the bodies that carry it are built with base::json::Encode; pasted
// into a raw literal it would end the JSON string early.
constexpr const char* kPassword = "pw-Zq8'secret\"42";
constexpr const char* kEnvValue = "env-value-never-kept";

// A gateway that accepts kPassword only and applies every route push.
testing::Script gateway() {
  return [](const protocol::Command& c) -> std::optional<std::string> {
    if (c.op == "push_routes") return testing::ReplyOK(c, boost::json::object{});
    // Any other command stays unanswered. The probe is decided on the password field that
    // validateViaAgent puts in the command's data.
    if (c.op != "probe") return std::nullopt;
    if (c.data.at("password") != kPassword) return testing::ReplyFail(c, "denied");
    return testing::ReplyOK(c, boost::json::object{{"ok", true}});
  };
}

// Every audited action through the API, then the rows the trail holds, oldest first.
TEST_F(OperationsTest, AuditTrailKeepsEachActionWithoutSecrets) {
  Connect("gateway", gateway());
  // This agent never answers, yet creating and stopping the deployment must still return 200. The
  // stop row below names it as the node.
  Connect("micro", testing::Silent());
  // The gateway has to be connected by now: handleLogin writes login.failed only for a refusal, so
  // with no agent the 401 would leave no row.
  std::string attempt = std::string(R"({"username":"ana","password":")") + "wrong" + R"("})";
  ASSERT_EQ(Do("POST", "/api/login", attempt, "").status, 401);
  boost::json::object creds{{"username", "ana"}, {"password", kPassword}};
  Response login = Do("POST", "/api/login", base::json::Encode(creds), "");
  ASSERT_EQ(login.status, 200) << login.body;
  // Do sends cookie_ by default, so storing the token here makes the requests below run as ana.
  cookie_ = login.setCookies.at(0).substr(13, 32);
  // Checks for success and takes the new object's id from the answer. A body that is not an object
  // gives an empty id, so the later requests that use it go wrong visibly.
  auto id = [&](const Response& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    auto body = testing::JSONBody(res);
    return body.is_object() ? std::string(body.at("id").as_string()) : std::string();
  };
  std::string sandbox(id(Do("POST", "/api/sandboxes", R"({"name":"sb"})")));
  ASSERT_EQ(Do("PUT", "/api/sandboxes/" + sandbox, R"({"name":"sb2"})").status, 200);
  std::string tmpl(id(Do("POST", "/api/templates", R"({"name":"t"})")));
  ASSERT_EQ(Do("PUT", "/api/templates/" + tmpl, R"({"name":"t2"})").status, 200);
  std::string clone(id(Do("POST", "/api/sandboxes/clone", R"({"templateId":")" + tmpl + R"(","name":"c"})")));
  std::string env(id(Do("POST", "/api/environments",
                        std::string(R"({"name":"e","values":{"DB_PASSWORD":")") + kEnvValue + "\"}}")));
  ASSERT_EQ(Do("PUT", "/api/environments/" + env, std::string(R"({"values":{"API_KEY":")") + kEnvValue + "\"}}").status, 200);
  ASSERT_EQ(Do("DELETE", "/api/environments/" + env).status, 200);
  // The template is deleted only after the clone was made from it. The first sandbox is kept,
  // because the deployment and the route push still name it.
  ASSERT_EQ(Do("DELETE", "/api/templates/" + tmpl).status, 200);
  ASSERT_EQ(Do("DELETE", "/api/sandboxes/" + clone).status, 200);
  // The request carries a user name and password, but the audit row expected below holds just the
  // repository, branch, sandbox and port.
  boost::json::object deploy{{"repository", "payment"}, {"branch", "main"}, {"sandboxId", sandbox},
                             {"hostPort", 9100}, {"username", "ana"}, {"password", kPassword}};
  std::string deployment(id(Do("POST", "/api/deployments/new", base::json::Encode(deploy))));
  ASSERT_EQ(Do("POST", "/api/deployments/stop", R"({"id":")" + deployment + "\"}").status, 200);
  ASSERT_EQ(Do("POST", "/api/routes/push",
               R"({"sandboxId":")" + sandbox + R"(","routes":[{"key":"payment","value":"http://x"},{"key":"user","value":"http://y"}]})")
                .status,
            200);
  ASSERT_EQ(Do("DELETE", "/api/sandboxes/nope").status, 404) << "a failed change is not an action";
  // Read before the logout, since the audit route needs a session. The logout row is therefore
  // missing from this body and is checked through the store instead.
  Response audit = Do("GET", "/api/audit?limit=500");
  ASSERT_EQ(Do("POST", "/api/logout", "{}").status, 200);

  auto rows = st_->ListAudit({});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  // ListAudit returns the newest row first, so walking it backwards gives the order in which the
  // actions ran.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    EXPECT_EQ(it->client, "127.0.0.1");
    got.push_back(it->user + " " + it->action + " " + it->target + " " + base::json::Encode(it->details));
  }
  // Logins and logout have no target, which leaves two spaces before their details. Environment
  // rows list variable names and the route push lists keys, in both cases without the values. The
  // failed delete of nope has no row.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ana login.failed  {}",
                     "ana login  {}",
                     "ana sandbox.create " + sandbox + R"( {"name":"sb"})",
                     "ana sandbox.update " + sandbox + R"( {"name":"sb2"})",
                     "ana template.create " + tmpl + R"( {"name":"t"})",
                     "ana template.update " + tmpl + R"( {"name":"t2"})",
                     "ana sandbox.clone " + clone + R"( {"name":"c","templateId":")" + tmpl + "\"}",
                     "ana environment.create " + env + R"( {"name":"e","variables":["DB_PASSWORD"]})",
                     "ana environment.update " + env + R"( {"name":"e","variables":["API_KEY"]})",
                     "ana environment.delete " + env + " {}",
                     "ana template.delete " + tmpl + " {}",
                     "ana sandbox.delete " + clone + " {}",
                     "ana deployment.create " + deployment +
                         R"( {"repository":"payment","branch":"main","sandboxId":")" + sandbox + R"(","hostPort":9100})",
                     "ana deployment.stop " + deployment + R"( {"node":"micro"})",
                     "ana routes.push " + sandbox + R"( {"keys":["payment","user"]})",
                     "ana logout  {}",
                 }));

  // Parsed here rather than through scrape(), because the search for secrets below needs the raw
  // text as well.
  Response scraped = Do("GET", "/metrics", "", "");
  auto e = Exposition::Parse(scraped.body);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Count("kivo_logins_total", {{"result", "ok"}}), 1);
  EXPECT_EQ(e->Count("kivo_logins_total", {{"result", "failed"}}), 1);
  // The request named payment, but the silent agent never reported that repository, so both
  // deployment counters use the label other.
  EXPECT_EQ(e->Count("kivo_deployments_started_total", {{"repository", "other"}}), 1) << "no agent listed it";
  EXPECT_EQ(e->Count("kivo_deployments_ended_total", {{"repository", "other"}, {"outcome", "STOPPED"}}), 1);
  for (const auto* body : {&audit.body, &scraped.body}) {
    for (const char* secret : {kPassword, testing::kAgentToken, kEnvValue, "wrong"}) {
      EXPECT_EQ(body->find(secret), std::string::npos) << secret << " in " << *body;
    }
  }
}

}  // namespace
}  // namespace kivo::api
