/*
 * Checks how deployments, their progress and stage rows, and their listings behave when driven
 * through Store. The tests write through its methods or through events, then read back through it
 * or with raw SQL where NULL and empty text must be told apart. Time comes from the fixture's
 * clock, which the tests advance by hand, so expected times are exact sums of those steps. Two
 * tests also open the database file directly, one to inspect query plans and one to insert many
 * rows at once.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

using Deployments = StoreTest;

// Uses EXPECT because ASSERT macros work only in functions returning void. On failure it returns a
// default Deployment, so the calling test goes on and reports its own mismatches too.
Deployment mustGet(Store& store, const std::string& id) {
  auto d = store.GetDeployment(id);
  EXPECT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d && d->has_value()) << id;
  return d && *d ? **d : Deployment{};
}

// The second start differs in every argument but the id and comes 5 ms later, so any overwritten
// column would show.
TEST_F(Deployments, StartWritesQueuedRowAndIgnoresASecondStart) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "s1", "payment", "main", "ann", 8081));
  clock += 5;
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "s2", "user", "dev", "bob", 9000));
  // The whole struct is compared, so the fields not named here, containerId and completedAt, must
  // hold their defaults.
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
  // A negative port takes the same path as zero.
  ASSERT_TRUE(store->StartDeploymentInSandbox("dn", "", "payment", "main", "", -3));
  // quote() renders NULL as visible text and an empty string as ''. Joining the bare columns would
  // give NULL as soon as one of them was NULL.
  EXPECT_EQ(sql("SELECT quote(sandbox_id) || quote(host_port) || quote(container_id) || quote(completed_at) "
                "FROM deployments ORDER BY id"),
            "NULLNULLNULLNULL,NULLNULLNULLNULL");
  auto d = mustGet(*store, "dn");
  EXPECT_EQ(d.sandboxId, "");
  EXPECT_EQ(d.hostPort, 0);
  // The empty user stays in the JSON, while the absent sandbox, port, container and completion
  // time are left out.
  EXPECT_EQ(base::json::Encode(ToJSON(d)),
            R"({"id":"dn","repository":"payment","branch":"main","user":"","state":"QUEUED","startedAt":1700000000000})");
}

TEST_F(Deployments, FinishSetsStateAndCompletionAndStatusEventsOverwriteIt) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "", "payment", "main", "ann", 0));
  clock += 100;
  ASSERT_TRUE(store->FinishDeployment("d1", "STOPPED"));
  // Finishing or reporting on an unknown id succeeds; the row count below shows that neither call
  // creates a row.
  ASSERT_TRUE(store->FinishDeployment("missing", "STOPPED"));
  clock += 100;
  ASSERT_TRUE(store->AppendEvent(StatusEvent("d1", "FAILED")));
  ASSERT_TRUE(store->AppendEvent(StatusEvent("missing", "RUNNING")));
  auto d = mustGet(*store, "d1");
  EXPECT_EQ(d.state, "FAILED");
  // The time is that of FinishDeployment, 100 ms after the start. The FAILED event came at 200 ms
  // and changed only the state.
  EXPECT_EQ(d.completedAt, 1'700'000'000'100);
  EXPECT_EQ(sql("SELECT count(*) FROM deployments"), "1");
  EXPECT_EQ(base::json::Encode(ToJSON(d)),
            R"({"id":"d1","repository":"payment","branch":"main","user":"ann","state":"FAILED","startedAt":1700000000000,"completedAt":1700000000100})");
}

TEST_F(Deployments, StatusEventWithEmptyStateWritesEmptyText) {
  ASSERT_TRUE(store->StartDeploymentInSandbox("d1", "", "payment", "main", "ann", 0));
  ASSERT_TRUE(store->AppendEvent(StatusEvent("d1", "")));
  // The state must be empty text and not NULL, which quote() would print as NULL.
  EXPECT_EQ(sql("SELECT quote(state) FROM deployments"), "''");
}

// No deployment row is created here: progress is recorded for an id the deployments table does not
// hold.
TEST_F(Deployments, ProgressIsOkUnlessStateIsExactlyFailed) {
  struct Case {
    const char* state;
    bool ok;
  };
  for (const auto& c : {Case{"", true}, Case{"FAILED", false}, Case{"failed", true}, Case{"RUNNING", true}}) {
    // The state doubles as the stage name, so each row in the result names its own case. The clock
    // moves 1 ms after each event, giving times t to t + 3.
    ASSERT_TRUE(store->AppendEvent(ProgressEvent("d1", c.state, c.state)));
    clock += 1;
  }
  // Written under another id, so it must not turn up in the list for d1.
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
  // Near misses on the known kinds: wrong case, a trailing space, empty text. Kinds are matched
  // exactly.
  for (const char* kind : {"LOG", "Status", "progress ", "", "other"}) {
    auto event = LogEvent("d1", "x", 0);
    event.kind = kind;
    // If one of these were taken for a status event, the deployment would become RUNNING and the
    // check below would catch it.
    event.state = "RUNNING";
    EXPECT_TRUE(store->AppendEvent(event)) << kind;
  }
  EXPECT_EQ(mustGet(*store, "d1").state, "QUEUED");
  EXPECT_EQ(sql("SELECT count(*) FROM progress"), "0");
  EXPECT_TRUE(store->TailLogs("d1", 0)->empty());
}

// Two levels are checked: the result itself is a success, and the optional inside it is empty.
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
  // Starts are 10 ms apart, so the newest-first order is e, d, c, b, a. Row b has no sandbox and
  // must appear only in the unfiltered list.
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
  // Both a and d match s1 and payment; d started 30 ms later and wins.
  auto latest = store->LatestDeploymentBySandboxService("s1", "payment");
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->branch, "d-branch");
}

// The line decides whether the report opens or closes the stage, so these tests set it explicitly
// on top of what ProgressEvent fills in.
protocol::Event stageEvent(std::string id, std::string stage, std::string state, std::string line) {
  auto e = ProgressEvent(std::move(id), std::move(stage), std::move(state));
  e.line = std::move(line);
  return e;
}

TEST_F(Deployments, StagesKeepStartEndAndFailureText) {
  const std::int64_t t = clock;
  struct Step {
    std::int64_t advance;
    protocol::Event event;
  };
  // Each advance is applied before its event, so the events fall at t + 0, 10, 15, 20, 25, 30, 35,
  // 42 and 45. The first start of git pull, at t + 30, is replaced by the one at t + 35, and start
  // container gets t + 45 as both start and end.
  const std::vector<Step> steps = {
      {0, stageEvent("d1", "git fetch", "", "starting git fetch")},
      {10, stageEvent("d1", "git fetch", "", "ok")},
      {5, stageEvent("d2", "git fetch", "", "starting git fetch")},
      {5, stageEvent("d1", "go build", "", "starting go build")},
      // A lower-case state is no failure, as for the progress row.
      {5, stageEvent("d1", "go build", "failed", "ok")},
      {5, stageEvent("d1", "git pull", "", "starting git pull")},
      // A stage run again starts over.
      {5, stageEvent("d1", "git pull", "", "starting git pull")},
      {7, stageEvent("d1", "git pull", "FAILED", "git pull: exit status 1: fatal: couldn't find remote ref")},
      // An end whose start never arrived.
      {3, stageEvent("d1", "start container", "FAILED", "container create: no such image")},
  };
  for (const auto& step : steps) {
    clock += step.advance;
    ASSERT_TRUE(store->AppendEvent(step.event));
  }
  auto stages = store->ListStages("d1");
  ASSERT_TRUE(stages) << stages.error().message();
  EXPECT_EQ(*stages,
            (std::vector<DeploymentStage>{
                {"git fetch", t, t + 10, true, ""},
                {"go build", t + 20, t + 25, true, ""},
                {"git pull", t + 35, t + 42, false, "git pull: exit status 1: fatal: couldn't find remote ref"},
                {"start container", t + 45, t + 45, false, "container create: no such image"}}));
  EXPECT_EQ(base::json::Encode(ToJSON((*stages)[2])),
            R"({"stage":"git pull","startedAt":1700000000035,"finishedAt":1700000000042,"ok":false,)"
            R"("error":"git pull: exit status 1: fatal: couldn't find remote ref"})");
  // This stage started at t + 15 and never ended, so its JSON has no finishedAt and no error, and
  // ok is false.
  auto running = store->ListStages("d2");
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ(base::json::Encode(ToJSON(running->front())),
            R"({"stage":"git fetch","startedAt":1700000000015,"ok":false})");
  // The progress rows are written as before, one per report.
  EXPECT_EQ(sql("SELECT ok FROM progress WHERE deployment_id='d1' ORDER BY rowid"), "1,1,1,1,1,1,0,0");
  EXPECT_TRUE(store->ListStages("none")->empty());
}

TEST_F(Deployments, StopKeepsAFinishedStateAndItsTime) {
  // The state "''" is a marker for sending a status event with empty text, while "" sends nothing
  // and leaves the row QUEUED.
  struct Case {
    const char* id;
    const char* state;  // before the stop; "" for a fresh QUEUED row
    const char* after;
    bool completed;     // the stop sets the completion time
  };
  const std::vector<Case> cases = {{"q", "", "STOPPED", true},
                                   {"r", "RUNNING", "STOPPED", true},
                                   {"f", "FAILED", "FAILED", false},
                                   {"s", "STOPPED", "STOPPED", false},
                                   {"empty", "''", "STOPPED", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store->StartDeploymentInSandbox(c.id, "", "payment", "main", "ann", 0));
    if (std::string(c.state) == "''") {
      ASSERT_TRUE(store->AppendEvent(StatusEvent(c.id, "")));
    } else if (std::string(c.state) == "STOPPED") {
      // Stopped once already during setup, so the stop under test is the second one and must keep
      // the first time.
      ASSERT_TRUE(store->StopDeployment(c.id));
    } else if (*c.state != '\0') {
      ASSERT_TRUE(store->AppendEvent(StatusEvent(c.id, c.state)));
    }
  }
  const std::int64_t before = clock;
  // The gap separates a completion time set during setup from one set by the stop under test.
  clock += 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(store->StopDeployment(c.id));
    auto d = mustGet(*store, c.id);
    EXPECT_EQ(d.state, c.after);
    // Three outcomes: a row stopped now has the later time, one stopped before keeps the earlier
    // time, and the FAILED one has 0, since a status event sets no completion time.
    EXPECT_EQ(d.completedAt, c.completed ? before + 1000 : (std::string(c.state) == "STOPPED" ? before : 0));
  }
  EXPECT_TRUE(store->StopDeployment("missing"));
  EXPECT_EQ(sql("SELECT count(*) FROM deployments"), "5");
}

TEST_F(Deployments, FiltersCombineAndEachUsesItsIndex) {
  struct Row {
    const char* id;
    const char* sandbox;
    const char* repo;
    const char* user;
    const char* state;
  };
  for (const auto& r : {Row{"a", "s1", "payment", "ann", "RUNNING"}, Row{"b", "", "user", "bob", "FAILED"},
                        Row{"c", "s1", "user", "ann", "FAILED"}, Row{"d", "", "payment", "bob", "QUEUED"},
                        Row{"e", "s2", "payment", "ann", "FAILED"}}) {
    ASSERT_TRUE(store->StartDeploymentInSandbox(r.id, r.sandbox, r.repo, "main", r.user, 0));
    // A start always writes QUEUED, so the wanted state has to come from a status event.
    ASSERT_TRUE(store->AppendEvent(StatusEvent(r.id, r.state)));
    clock += 10;
  }
  struct Case {
    DeploymentFilter filter;
    const char* ids;
  };
  // Filters are joined with AND. State FAILED matches e, c and b, newest first; adding sandbox s1
  // leaves only c. The lower-case "failed" finds nothing because the match is exact.
  const std::vector<Case> cases = {
      {{}, "edcba"},
      {{.repository = "payment"}, "eda"},
      {{.state = "FAILED"}, "ecb"},
      {{.state = "failed"}, ""},
      {{.user = "ann"}, "eca"},
      {{.sandboxId = "s1", .state = "FAILED"}, "c"},
      {{.repository = "payment", .state = "FAILED", .user = "ann"}, "e"},
      {{.repository = "payment", .user = "bob"}, "d"},
  };
  for (const auto& c : cases) {
    auto list = store->ListDeployments(c.filter, 100);
    ASSERT_TRUE(list) << list.error().message();
    std::string ids;
    for (const auto& d : *list) ids += d.id;
    EXPECT_EQ(ids, c.ids) << c.filter.sandboxId << "/" << c.filter.repository << "/" << c.filter.state << "/"
                          << c.filter.user;
  }
  // Three rows match, so a result of two shows that the limit applies together with a filter.
  auto limited = store->ListDeployments(DeploymentFilter{.state = "FAILED"}, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);

  // Each filter alone is served by its index, in the listing's order: no scan, no sort.
  auto db = Database::Open(dataDir() + "/kivo.db");
  ASSERT_TRUE(db);
  for (const char* column : {"sandbox_id", "repository", "state", "user"}) {
    SCOPED_TRACE(column);
    auto st = db->Prepare("EXPLAIN QUERY PLAN SELECT id FROM deployments WHERE " + std::string(column) +
                          "=? ORDER BY started_at DESC LIMIT ?");
    ASSERT_TRUE(st);
    // Column 3 of EXPLAIN QUERY PLAN is the readable description of the step.
    auto plan = st->Collect([](const Statement& row) { return row.Text(3); });
    ASSERT_TRUE(plan);
    // A separate sort would add a second row to the plan, so a single row means the index also
    // supplies the order.
    ASSERT_EQ(plan->size(), 1u);
    // The sandbox index drops "_id" from its name; the others follow their column.
    std::string index = std::string(column) == "sandbox_id" ? "deployments_sandbox_started_at"
                                                           : "deployments_" + std::string(column) + "_started_at";
    // Compares SQLite's own wording, so a library version that phrases its plans differently would
    // fail here with the indexes intact.
    EXPECT_EQ(plan->front(), "SEARCH deployments USING INDEX " + index + " (" + column + "=?)");
  }
}

// The name becomes part of the test's name, so it has to keep to letters, digits and underscores.
// The rows field is the expected list size out of the 600 inserted.
struct LimitCase {
  const char* name;
  std::int64_t limit;
  std::size_t rows;
};

class DeploymentLimits : public StoreTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DeploymentLimits, OutOfRangeLimitsBecomeOneHundred) {
  {
    // The block closes this connection before the store reads the rows.
    auto db = Database::Open(dataDir() + "/kivo.db");
    ASSERT_TRUE(db);
    // The 600 rows exceed the largest accepted limit, so the limit and not the table decides the
    // size. Each started_at equals the row number, which makes d600 the newest.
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

// 500 and 501 sit on either side of the maximum: the first is honoured in full, the second drops
// to the default of 100.
INSTANTIATE_TEST_SUITE_P(Limits, DeploymentLimits,
                         ::testing::Values(LimitCase{"zero", 0, 100}, LimitCase{"negative", -5, 100},
                                           LimitCase{"above_max", 501, 100}, LimitCase{"max", 500, 500},
                                           LimitCase{"one", 1, 1}, LimitCase{"huge", INT64_MAX, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::store
