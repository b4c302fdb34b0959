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
    auto parsed = Exposition::Parse(res.body);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value_or(Exposition());
  }
};

// The three monitoring routes answer without a session and only to GET.
TEST_F(OperationsTest, HealthVersionAndMetricsNeedNoSession) {
  Response health = Do("GET", "/healthz", "", "");
  EXPECT_EQ(health.status, 200);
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
  std::filesystem::remove_all(st_->dir());
  Response health = Do("GET", "/healthz", "", "");
  EXPECT_EQ(health.status, 503);
  EXPECT_TRUE(health.body.starts_with("data directory: open " + st_->dir() + "/.check-")) << health.body;
  EXPECT_TRUE(health.body.ends_with(": no such file or directory\n")) << health.body;
}

TEST_F(OperationsTest, CountsRequestsByRoutePatternAndCode) {
  Login();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("GET", "/api/agents").status, 200);
  ASSERT_EQ(Do("GET", "/api/agents", "", "").status, 401);
  ASSERT_EQ(Do("DELETE", "/api/sandboxes/nope").status, 404);
  ASSERT_EQ(Do("GET", "/no/such/path").status, 404);
  ASSERT_EQ(Do("GET", "/api//agents").status, 301);

  auto e = scrape();
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "200"}}), 3);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "401"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/sandboxes/"}, {"code", "404"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "none"}, {"code", "404"}}), 1);
  // The redirect to the clean path counts under the pattern that serves it: a path a client
  // chose never becomes a label.
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/agents"}, {"code", "301"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api//agents"}, {"code", "301"}}), 0);
  EXPECT_EQ(e.Count("kivo_http_requests_total", {{"route", "/api/login"}, {"code", "200"}}), 1);
  EXPECT_EQ(e.Count("kivo_http_request_duration_seconds_count", {{"route", "/api/agents"}}), 5);
  EXPECT_GT(e.Count("process_resident_memory_bytes"), 0);
}

TEST_F(OperationsTest, AuditListsNewestFirstWithFilters) {
  for (const char* user : {"bo", "cy", "bo"}) {
    ASSERT_TRUE(st_->AppendAudit({.at = 5, .user = user, .client = "10.1.1.1", .action = "sandbox.delete",
                                  .target = std::string("s-") + user}));
  }
  EXPECT_EQ(Do("GET", "/api/audit", "", "").status, 401);
  Login();
  Response bo = Do("GET", "/api/audit?user=bo&limit=1");
  ASSERT_EQ(bo.status, 200);
  EXPECT_EQ(bo.contentType, "application/json");
  EXPECT_EQ(bo.body,
            R"([{"id":3,"at":5,"user":"bo","client":"10.1.1.1","action":"sandbox.delete","target":"s-bo","details":{}}])"
            "\n");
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
  EXPECT_EQ(ids("/api/audit?action=sandbox.delete&limit=x"), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(ids("/api/audit?action=sandbox.delete&limit=2"), (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(Do("GET", "/api/audit?user=nobody").body, "[]\n");
  EXPECT_EQ(Do("POST", "/api/audit").status, 405);
}

}  // namespace
}  // namespace kivo::api
