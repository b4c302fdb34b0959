// What an operator sees of a working day: a deployment, its stop, a sandbox change and a route
// push, each found in the audit trail and in the counters of /metrics, neither of which may hold
// the password or the agent token.

#include "corrin/metrics/testing/exposition.h"
#include "tests/system/harness.h"

namespace kivo {
namespace {

using namespace systest;
using namespace std::chrono_literals;
using metrics::testing::Exposition;

// The audit row with action and target, or null.
bj::value findAudit(const bj::value& rows, const std::string& action, const std::string& target) {
  // Anything but an array, such as an error object, gives null, so a caller's is_object() check
  // fails and prints the body instead of as_array() throwing.
  if (!rows.is_array()) return nullptr;
  for (const auto& row : rows.as_array()) {
    // The first match wins, which in a newest-first list is the latest row for a repeated action
    // and target.
    if (str(row, "action") == action && str(row, "target") == target) return row;
  }
  return nullptr;
}

// The order of the steps matters: the route push comes last because the audit check expects it in
// front, and each counter checked for exactly 1 relies on its request being made once here.
TEST_F(SystemTest, ActionsAppearInTheAuditTrailAndTheMetrics) {
  Client client(port_);
  Ready(client);
  ASSERT_EQ(client.Get("/api/repos")->status, 200);  // the listed names become repository labels

  // Port 8090 is given only here, not in the deployment request below, so finding it in the
  // deployment's audit details shows that it came from the sandbox.
  bj::array services = {bj::object{{"repo", "api-gateway"}, {"branch", "main"}, {"hostPort", 8090}}};
  auto created = client.Post("/api/sandboxes", {{"name", "ops"}, {"services", services}});
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "");
  std::string sandboxId = str(created->Json(), "id");
  // The new name differs from "ops", so the audit row of the update can be told from that of the
  // creation by its details.
  auto updated = client.Do(http::verb::put, "/api/sandboxes/" + sandboxId,
                           bj::serialize(bj::object{{"name", "ops-renamed"}, {"services", services}}));
  ASSERT_TRUE(updated && updated->status == 200) << (updated ? updated->body : "");

  auto deployed = client.Post("/api/deployments/new", {{"repository", "api-gateway"}, {"branch", "main"},
                                                       {"sandboxId", sandboxId},
                                                       {"username", "alice"}, {"password", kPassword}});
  ASSERT_TRUE(deployed && deployed->status == 200) << (deployed ? deployed->body : "");
  std::string deploymentId = str(deployed->Json(), "id");
  {
    // Waiting for RUNNING before the stop keeps the outcome fixed; an earlier stop could end the
    // deployment in another state and change the counters checked below. The frames in seen serve
    // the failure message.
    Stream stream(port_, client.cookie(), deploymentId);
    std::vector<bj::value> seen;
    ASSERT_EQ(followToStatus(stream, seen), "RUNNING") << framesText(seen);
  }
  auto stopped = client.Post("/api/deployments/stop", {{"id", deploymentId}});
  ASSERT_TRUE(stopped && stopped->status == 200) << (stopped ? stopped->body : "");

  bj::array routes = {bj::object{{"key", "payment"}, {"value", "http://sandbox-ops:9100"}, {"targetOcp", false}}};
  auto pushed = client.Post("/api/routes/push", {{"sandboxId", sandboxId}, {"routes", routes}});
  ASSERT_TRUE(pushed && pushed->status == 200) << (pushed ? pushed->body : "");

  // The audit trail, newest first, with who and what.
  auto audit = client.Get("/api/audit");
  ASSERT_TRUE(audit && audit->status == 200);
  bj::value rows = audit->Json();
  bj::value create = findAudit(rows, "deployment.create", deploymentId);
  // This must be an assertion that ends the test, since at("details") below throws on a null
  // value.
  ASSERT_TRUE(create.is_object()) << audit->body;
  EXPECT_EQ(str(create, "user"), "alice");
  EXPECT_EQ(str(create, "client"), "127.0.0.1");
  // Boost.JSON compares objects without regard to key order, but a missing or additional key makes
  // them unequal, so this pins the exact set of details.
  EXPECT_EQ(create.at("details"), bj::parse(R"({"repository":"api-gateway","branch":"main","sandboxId":")" +
                                            sandboxId + R"(","hostPort":8090})"));
  EXPECT_TRUE(findAudit(rows, "deployment.stop", deploymentId).is_object()) << audit->body;
  EXPECT_TRUE(findAudit(rows, "sandbox.create", sandboxId).is_object()) << audit->body;
  EXPECT_EQ(findAudit(rows, "sandbox.update", sandboxId).at("details").at("name"), "ops-renamed") << audit->body;
  bj::value push = findAudit(rows, "routes.push", sandboxId);
  ASSERT_TRUE(push.is_object()) << audit->body;
  EXPECT_EQ(push.at("details").at("keys"), bj::parse(R"(["payment"])"));
  EXPECT_EQ(str(rows.as_array().front(), "action"), "routes.push");
  EXPECT_TRUE(findAudit(rows, "login", "").is_object()) << audit->body;

  // The same day in the counters.
  Client monitor(port_);  // no session
  // The scrape has to work without logging in.
  auto scraped = monitor.Get("/metrics");
  ASSERT_TRUE(scraped && scraped->status == 200);
  auto e = Exposition::Parse(scraped->body);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Count("kivo_deployments_started_total", {{"repository", "api-gateway"}}), 1);
  EXPECT_EQ(e->Count("kivo_deployments_ended_total", {{"repository", "api-gateway"}, {"outcome", "RUNNING"}}), 1)
      << "the stop after RUNNING is not a second end";
  // The _count series of the duration rises by one per observation, so it has to agree with the
  // single ended deployment.
  EXPECT_EQ(e->Count("kivo_deployment_duration_seconds_count", {{"repository", "api-gateway"}, {"outcome", "RUNNING"}}), 1);
  EXPECT_EQ(e->Count("kivo_http_requests_total", {{"route", "/api/deployments/stop"}, {"code", "200"}}), 1);
  EXPECT_EQ(e->Count("kivo_http_requests_total", {{"route", "/api/routes/push"}, {"code", "200"}}), 1);
  // The label with the trailing slash counts the PUT to /api/sandboxes/<id>. The id is left out of
  // it, so new sandboxes add no new series; the POST that creates one is counted under the label
  // without the slash.
  EXPECT_EQ(e->Count("kivo_http_requests_total", {{"route", "/api/sandboxes/"}, {"code", "200"}}), 1);
  EXPECT_EQ(e->Count("kivo_http_requests_total", {{"route", "/api/sandboxes"}, {"code", "200"}}), 1);
  // Only a lower bound, as the test does not fix how many logins its setup takes.
  EXPECT_GE(e->Count("kivo_logins_total", {{"result", "ok"}}), 1);
  EXPECT_EQ(e->Value("kivo_agents_connected", {{"node", "gateway"}}), 1);
  EXPECT_EQ(e->Value("kivo_agents_connected", {{"node", "micro"}}), 1);
  EXPECT_GE(e->Count("kivo_events_received_total", {{"kind", "status"}}), 1);
  EXPECT_GE(e->Count("kivo_events_received_total", {{"kind", "progress"}}), 1);
  // The stored total has no kind label, so other kinds may raise it above the status count; with 3
  // status events received, 2 stored would fail.
  EXPECT_GE(e->Count("kivo_events_stored_total"), e->Count("kivo_events_received_total", {{"kind", "status"}}));
  EXPECT_GT(e->Count("process_resident_memory_bytes"), 0);

  // The raw bodies are searched rather than parsed fields, so a secret is found in whichever row,
  // label or value it turns up.
  for (const auto* body : {&audit->body, &scraped->body}) {
    EXPECT_EQ(body->find(kPassword), std::string::npos);
    EXPECT_EQ(body->find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace kivo
