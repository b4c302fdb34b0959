#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

using Deployments = StoreTest;

Deployment mustGet(Store& store, const std::string& id) {
  auto d = store.GetDeployment(id);
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d && d->has_value()) << id;
  return d && *d ? **d : Deployment{};
}

TEST_F(Deployments, StartWritesQueuedRowAndIgnoresASecondStart) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "s1", "payment", "main", "ann", 8081));
  clock += 5;
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "s2", "user", "dev", "bob", 9000));
  EXPECT_EQ(mustGet(*store, "d1"), (Deployment{.id = "d1",
                                                .sandboxId = "s1",
                                                .repository = "payment",
                                                .branch = "main",
                                                .user = "ann",
                                                .state = "QUEUED",
                                                .hostPort = 8081,
                                                .startedAt = 1'700'000'000'000}));
}

TEST_F(Deployments, EmptySandboxAndNoPortAreNullAndLeftOutOfJSON) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d0", "", "payment", "main", "", 0));
  ASSERT_TRUE(store->StartDeploymentInSandbox("dn", "", "payment", "main", "", -3));
  EXPECT_EQ(sql("SELECT quote(sandbox_id) || quote(host_port) || quote(container_id) || quote(completed_at) "
                "FROM deployments ORDER BY id"),
            "NULLNULLNULLNULL,NULLNULLNULLNULL");
  auto d = mustGet(*store, "dn");
  EXPECT_EQ(d.sandboxId, "");
  EXPECT_EQ(d.hostPort, 0);
  EXPECT_EQ(base::json::Encode(ToJSON(d)),
            R"({"id":"dn","repository":"payment","branch":"main","user":"","state":"QUEUED","startedAt":1700000000000})");
}

TEST_F(Deployments, FinishSetsStateAndCompletionAndStatusEventsOverwriteIt) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "", "payment", "main", "ann", 0));
  clock += 100;
  ASSERT_TRUE(store->FinishDeployment("d1", "STOPPED"));
  ASSERT_TRUE(store->FinishDeployment("missing", "STOPPED"));
  clock += 100;
  ASSERT_TRUE(store->AppendEvent(StatusEvent("d1", "FAILED")));
  ASSERT_TRUE(store->AppendEvent(StatusEvent("missing", "RUNNING")));
  auto d = mustGet(*store, "d1");
  EXPECT_EQ(d.state, "FAILED");
  EXPECT_EQ(d.completedAt, 1'700'000'000'100);
  EXPECT_EQ(sql("SELECT count(*) FROM deployments"), "1");
  EXPECT_EQ(base::json::Encode(ToJSON(d)),
            R"({"id":"d1","repository":"payment","branch":"main","user":"ann","state":"FAILED","startedAt":1700000000000,"completedAt":1700000000100})");
}

TEST_F(Deployments, StatusEventWithEmptyStateWritesEmptyText) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "", "payment", "main", "ann", 0));
  ASSERT_TRUE(store->AppendEvent(StatusEvent("d1", "")));
  EXPECT_EQ(sql("SELECT quote(state) FROM deployments"), "''");
}

TEST_F(Deployments, ProgressIsOkUnlessStateIsExactlyFailed) {
  struct Case {
    const char* state;
    bool ok;
  };
  for (const auto& c : {Case{"", true}, Case{"FAILED", false}, Case{"failed", true}, Case{"RUNNING", true}}) {
    ASSERT_TRUE(store->AppendEvent(ProgressEvent("d1", c.state, c.state)));
    clock += 1;
  }
  ASSERT_TRUE(store->MarkStage("d2", "git pull", false));
  auto rows = store->ListProgress("d1");
  ASSERT_TRUE(rows);
  std::int64_t t = 1'700'000'000'000;
  EXPECT_EQ(*rows, (std::vector<Progress>{
                       {"d1", "", true, t}, {"d1", "FAILED", false, t + 1}, {"d1", "failed", true, t + 2},
                       {"d1", "RUNNING", true, t + 3}}));
  EXPECT_EQ(sql("SELECT ok FROM progress WHERE deployment_id='d2'"), "0");
}

TEST_F(Deployments, OtherKindsAreIgnored) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "", "payment", "main", "ann", 0));
  for (const char* kind : {"LOG", "Status", "progress ", "", "other"}) {
    auto event = LogEvent("d1", "x", 0);
    event.kind = kind;
    event.state = "RUNNING";
    EXPECT_TRUE(store->AppendEvent(event)) << kind;
  }
  EXPECT_EQ(mustGet(*store, "d1").state, "QUEUED");
  EXPECT_EQ(sql("SELECT count(*) FROM progress"), "0");
  EXPECT_TRUE(store->TailLogs("d1", 0)->empty());
}

TEST_F(Deployments, GetAndLatestOfMissingRowsAreAbsentWithoutError) {
  auto d = store->GetDeployment("nope");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
  auto latest = store->LatestDeploymentBySandboxService("s", "payment");
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->has_value());
}

TEST_F(Deployments, ListsNewestFirstBySandboxAndLatestPerService) {
  struct Row {
    const char* id;
    const char* sandbox;
    const char* repo;
  };
  for (const auto& r : {Row{"a", "s1", "payment"}, Row{"b", "", "user"}, Row{"c", "s1", "user"},
                        Row{"d", "s1", "payment"}, Row{"e", "s2", "payment"}}) {
    ASSERT_TRUE(store->StartDeploymentInSandbox(r.id, r.sandbox, r.repo, std::string(r.id) + "-branch", "", 0));
    clock += 10;
  }
  auto ids = [](const base::Result<std::vector<Deployment>>& list) {
    std::string out;
    for (const auto& d : *list) out += d.id;
    return out;
  };
  EXPECT_EQ(ids(store->ListDeployments("", 100)), "edcba");
  EXPECT_EQ(ids(store->ListDeployments("s1", 100)), "dca");
  EXPECT_EQ(ids(store->ListDeployments("s1", 2)), "dc");
  EXPECT_EQ(ids(store->ListDeployments("none", 100)), "");
  auto latest = store->LatestDeploymentBySandboxService("s1", "payment");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->branch, "d-branch");
}

struct LimitCase {
  const char* name;
  std::int64_t limit;
  std::size_t rows;
};

class DeploymentLimits : public StoreTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DeploymentLimits, OutOfRangeLimitsBecomeOneHundred) {
  {
    auto db = Database::Open(dataDir() + "/kivo.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 600) "
        "INSERT INTO deployments(id, repository, branch, state, started_at) "
        "SELECT 'd' || i, 'payment', 'main', 'QUEUED', i FROM n"));
  }
  auto list = store->ListDeployments("", GetParam().limit);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), GetParam().rows);
  EXPECT_EQ(list->front().id, "d600");
}

INSTANTIATE_TEST_SUITE_P(Limits, DeploymentLimits,
                         ::testing::Values(LimitCase{"zero", 0, 100}, LimitCase{"negative", -5, 100},
                                           LimitCase{"above_max", 501, 100}, LimitCase{"max", 500, 500},
                                           LimitCase{"one", 1, 1}, LimitCase{"huge", INT64_MAX, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::store
