/*
 * Runs the store against real SQLite and log files in temporary directories. The StoreOpen tests
 * call Store::Open themselves, since modes, paths and failures at opening are what they check,
 * while tests built on StoreTest start from a store the fixture has opened. Results are read back
 * through Store or through a second raw connection to the same kivo.db, which shows what really
 * reached the file. Column lists, index names and error texts are compared whole, so a change of
 * schema or wording has to be made here as well.
 */
#include "corrin/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/store/store_fixture.h"

namespace kivo::store {
namespace {

// The mask drops the file-type bits, so a directory compares equal to plain 0700. When stat fails
// the zeroed struct gives 0 and the failed expectation names the path, but the calling test goes
// on.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StoreOpen, CreatesDirectoriesDatabaseTablesAndIndexes) {
  testing::TempDir dir;
  // With a usual mask of 022, a request for 0777 would show as 0755, and with 077 as 0700, which
  // would hide too wide a request. The mask belongs to the whole process, so it is put back
  // afterwards.
  mode_t old = ::umask(0);  // the modes corrin asks for, not the mask's
  auto store = Store::Open(dir.Join("a/b/data"));
  ASSERT_TRUE(store) << store.error().message();
  // Written while the mask is still 0, so that the 0600 expected of d1.log below is the mode asked
  // for. No deployment row d1 exists; a log line needs none.
  ASSERT_TRUE((*store)->AppendEvent(LogEvent("d1", "DB_PASSWORD=secret", 0)));
  ::umask(old);
  EXPECT_EQ((*store)->dir(), dir.Join("a/b/data"));
  EXPECT_EQ(modeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(modeOf(dir.Join("a/b/data")), 0700u);
  EXPECT_EQ(modeOf(dir.Join("a/b/data/logs")), 0700u);
  EXPECT_EQ(modeOf(dir.Join("a/b/data/kivo.db")), 0600u);
  EXPECT_EQ(modeOf(dir.Join("a/b/data/logs/d1.log")), 0600u);
  ASSERT_TRUE((*store)->Close());

  auto db = Database::Open(dir.Join("a/b/data/kivo.db"));
  ASSERT_TRUE(db);
  // In a new database the rowid order is the order of creation, so the list below fixes the order
  // in which Open creates things, not just their names. The LIKE filter leaves out the indexes
  // SQLite makes by itself for the TEXT primary keys.
  auto st = db->Prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  ASSERT_TRUE(st);
  auto names = st->Collect([](const Statement& row) { return row.Text(0) + " " + row.Text(1); });
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{
                        "table deployments", "table progress", "table sandboxes", "table sandbox_services",
                        "table templates", "table template_services", "table environments", "table routes",
                        "table deployment_stages",
                        "index deployments_started_at", "index deployments_sandbox_started_at",
                        "index deployments_sandbox_repository_started_at",
                        "index deployments_repository_started_at", "index deployments_state_started_at",
                        "index deployments_user_started_at", "index sandbox_services_sandbox_repo",
                        "index template_services_template_repo", "index routes_sandbox",
                        "table audit", "index audit_user", "index audit_action", "index audit_target",
                        "index audit_at"}));
}

TEST(StoreOpen, TableColumnsAreExactlyTheSchema) {
  testing::TempDir dir;
  auto store = Store::Open(dir.path());
  ASSERT_TRUE(store);
  auto db = Database::Open(dir.Join("kivo.db"));
  ASSERT_TRUE(db);
  auto columns = [&](const std::string& table) {
    // Describes each column as name, type, NN, default and PK, leaving out what does not apply.
    // "notnull" is quoted because it is also an SQL keyword. The default comes back as SQL text,
    // so an empty-string default shows as two quote marks (audit.target), while COALESCE makes a
    // missing one empty and unprinted.
    auto st = db->Prepare("SELECT name, type, \"notnull\", COALESCE(dflt_value,''), pk FROM pragma_table_info('" +
                          table + "')");
    EXPECT_TRUE(st);
    std::string out;
    auto rows = st->Collect([](const Statement& r) {
      return r.Text(0) + " " + r.Text(1) + (r.Int(2) ? " NN" : "") +
             (r.Text(3).empty() ? "" : " =" + r.Text(3)) + (r.Int(4) ? " PK" : "");
    });
    for (const auto& row : *rows) out += (out.empty() ? "" : ", ") + row;
    return out;
  };
  // The id shows PK without NN because SQLite does not imply NOT NULL for a TEXT primary key.
  EXPECT_EQ(columns("deployments"),
            "id TEXT PK, sandbox_id TEXT, repository TEXT, branch TEXT, user TEXT, state TEXT, container_id TEXT, "
            "host_port INTEGER, started_at INTEGER, completed_at INTEGER");
  EXPECT_EQ(columns("progress"), "deployment_id TEXT, stage TEXT, ok INTEGER, at INTEGER");
  EXPECT_EQ(columns("sandboxes"),
            "id TEXT PK, name TEXT NN, gateway_branch TEXT, gateway_env_id TEXT, gateway_host_port INTEGER, "
            "created_at INTEGER, updated_at INTEGER");
  EXPECT_EQ(columns("sandbox_services"),
            "id TEXT PK, sandbox_id TEXT NN, repo TEXT NN, branch TEXT, env_id TEXT, host_port INTEGER, "
            "use_ocp INTEGER =0");
  EXPECT_EQ(columns("templates"),
            "id TEXT PK, name TEXT NN, gateway_branch TEXT, created_at INTEGER, updated_at INTEGER");
  EXPECT_EQ(columns("template_services"),
            "id TEXT PK, template_id TEXT NN, repo TEXT NN, branch TEXT, env_id TEXT, host_port INTEGER, "
            "use_ocp INTEGER =0");
  EXPECT_EQ(columns("environments"),
            "id TEXT PK, name TEXT NN, values_json TEXT NN, created_at INTEGER, updated_at INTEGER");
  EXPECT_EQ(columns("routes"), "id TEXT PK, sandbox_id TEXT NN, key TEXT NN, value TEXT, target_ocp INTEGER NN =0");
  // Two columns show PK because they form one key: pk holds a column's position in the key (1,
  // then 2), and any value but 0 prints as PK. A deployment therefore has at most one row per
  // stage.
  EXPECT_EQ(columns("deployment_stages"),
            "deployment_id TEXT NN PK, stage TEXT NN PK, started_at INTEGER NN, finished_at INTEGER, "
            "ok INTEGER NN =0, error TEXT");
  EXPECT_EQ(columns("audit"),
            "id INTEGER PK, at INTEGER NN, user TEXT NN, client TEXT NN, action TEXT NN, "
            "target TEXT NN ='', details TEXT NN ='{}'");
}

TEST(StoreOpen, ReopeningKeepsRowsAndAddsMissingIndexes) {
  testing::TempDir dir;
  {
    // A database from before the indexes existed.
    auto store = Store::Open(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->StartDeploymentInSandbox("d1", "", "payment", "main", "ann", 0));
    // A named variable, because CreateSandbox takes its record by non-const reference to fill in
    // the services' ids.
    Sandbox sb{.id = "s1", .name = "one"};
    ASSERT_TRUE((*store)->CreateSandbox(sb));
    ASSERT_TRUE((*store)->Close());
    auto db = Database::Open(dir.Join("kivo.db"));
    // Taking two indexes away from a finished database stands in for the older file; the rows
    // stay, so the second Open must add to it without recreating the tables.
    ASSERT_TRUE(db && db->Exec("DROP INDEX deployments_started_at; DROP INDEX routes_sandbox;"));
  }
  auto store = Store::Open(dir.path());
  ASSERT_TRUE(store) << store.error().message();
  auto d = (*store)->GetDeployment("d1");
  // Two checks: the read succeeded, and it found a row. A missing deployment is a success holding
  // an empty optional.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->user, "ann");
  EXPECT_TRUE((*store)->GetSandbox("s1"));
  ASSERT_TRUE((*store)->Close());
  auto db = Database::Open(dir.Join("kivo.db"));
  auto st = db->Prepare("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(st && *st->Step());
  // Six indexes on deployments, two on services, one on routes and four on audit make 13. The file
  // held 11 after the drops, so both must have come back.
  EXPECT_EQ(st->Int(0), 13);
}

// Modes an operator chose are kept, but a data directory or database others can read is named in
// a warning at every start; a private one gives none.
TEST(StoreOpen, WarnsWhenAnExistingDataDirOrDatabaseIsShared) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    mode_t dirMode, dbMode;
    std::vector<std::string> warned;
  };
  const std::vector<Case> cases = {
      {"private", 0700, 0600, {}},
      {"world-readable dir and db", 0755, 0644, {"data directory", "database"}},
      {"group can enter the dir", 0710, 0600, {"data directory"}},
      {"group can read the db", 0700, 0640, {"database"}},
  };
  for (const auto& c : cases) {
    std::string data = dir.Join(c.name);
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    // SQLite takes a file of zero bytes for an empty database, so Open succeeds on it and finds an
    // existing file whose mode it must judge.
    testing::WriteFile(data + "/kivo.db", "");
    // chmod sets the exact bits, whereas the modes given when creating a file or directory are cut
    // by the umask.
    ASSERT_EQ(::chmod((data + "/kivo.db").c_str(), c.dbMode), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.dirMode), 0);
    ::testing::internal::CaptureStderr();
    auto store = Store::Open(data);
    // Fetched before the assertion, since leaving the test early would otherwise keep stderr
    // captured.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(modeOf(data), c.dirMode) << c.name;
    // Both subjects are looked for in each case, so a warning too many fails just as a missing one
    // does. For mode 0710 with a 0600 database, only "data directory" may appear.
    for (std::string what : {"data directory", "database"}) {
      bool want = std::find(c.warned.begin(), c.warned.end(), what) != c.warned.end();
      EXPECT_EQ(log.find("store: warning: " + what + " ") != std::string::npos, want) << c.name << ": " << log;
    }
    if (!c.warned.empty()) {
      EXPECT_NE(log.find("can be read by others"), std::string::npos) << log;
    }
  }
}

TEST(StoreOpen, FileSystemErrorsInThePlatformForm) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("plain"), "x");
  auto asFile = Store::Open(dir.Join("plain"));
  ASSERT_FALSE(asFile);
  // The plain mkdir call reports an existing file as "file exists"; the store's text must say
  // instead that the path is not a directory.
  EXPECT_EQ(asFile.error().message(), "mkdir " + dir.Join("plain") + ": not a directory");

  // The error names the component that blocks the way, "plain", and not the deeper path that was
  // asked for.
  auto below = Store::Open(dir.Join("plain/sub/data"));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "mkdir " + dir.Join("plain") + ": not a directory");

  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0755), 0);
  testing::WriteFile(dir.Join("d/logs"), "x");
  auto logs = Store::Open(dir.Join("d"));
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message(), "mkdir " + dir.Join("d/logs") + ": not a directory");

  // With a directory in place of kivo.db the file-system steps pass and SQLite is the one to
  // refuse, so the error has the database form with its code and carries no path.
  ASSERT_EQ(::mkdir(dir.Join("e").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("e/kivo.db").c_str(), 0755), 0);
  auto db = Store::Open(dir.Join("e"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "unable to open database file (14)");
}

TEST(StoreOpen, PathsAreCleanedButDirIsKept) {
  testing::TempDir dir;
  auto store = Store::Open(dir.path() + "/./x//");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->dir(), dir.path() + "/./x//");
  ASSERT_TRUE((*store)->AppendEvent(LogEvent("d1", "hi", 0)));
  ASSERT_TRUE((*store)->Close());
  // Only the owner's bits are compared, because the umask is left alone here; this test is about
  // where the files land.
  EXPECT_EQ(modeOf(dir.Join("x/kivo.db")) & 0600, 0600u);
  EXPECT_FALSE(testing::ReadFile(dir.Join("x/logs/d1.log")).empty());
}

// Close leaves the Store object in place, so a later database call must come back with an error
// rather than touch a closed connection.
TEST(StoreOpen, OperationsAfterCloseFail) {
  testing::TempDir dir;
  auto store = Store::Open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Close());
  auto list = (*store)->ListSandboxes();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "sql: database is closed");
}

TEST(DatabaseErrors, TextNamesDescriptionMessageAndExtendedCode) {
  testing::TempDir dir;
  auto db = Database::Open(dir.Join("x.db"));
  ASSERT_TRUE(db);
  // With the row ('a','n') in place, each INSERT below breaks one constraint only: ('b','n')
  // repeats just the name and ('a','m') just the id. The codes share SQLite's primary code 19 in
  // the low byte: 2067 is 19 + 8*256, 1555 is 19 + 6*256 and 1299 is 19 + 5*256.
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES('a','n')"));
  struct Case {
    const char* sql;
    const char* text;
  };
  for (const auto& c : {
           Case{"INSERT INTO t VALUES('b','n')", "constraint failed: UNIQUE constraint failed: t.name (2067)"},
           Case{"INSERT INTO t VALUES('a','m')", "constraint failed: UNIQUE constraint failed: t.id (1555)"},
           Case{"INSERT INTO t VALUES('c',NULL)", "constraint failed: NOT NULL constraint failed: t.name (1299)"},
           Case{"SELEC 1", "SQL logic error: near \"SELEC\": syntax error (1)"},
       }) {
    auto status = db->Exec(c.sql);
    ASSERT_FALSE(status) << c.sql;
    EXPECT_EQ(status.error().message(), c.text);
  }
  // Without a connection there is no message to ask for, so the text is built from the code alone
  // and ends with the constant's name.
  EXPECT_EQ(DatabaseError(nullptr, SQLITE_BUSY).message(), "database is locked (5) (SQLITE_BUSY)");
}

TEST(DatabaseTransaction, RollsBackUnlessCommitted) {
  testing::TempDir dir;
  auto db = Database::Open(dir.Join("x.db"));
  ASSERT_TRUE(db && db->Exec("CREATE TABLE t (v INTEGER)"));
  {
    // The inner scope matters: tx goes away uncommitted at its end, which must undo the insert.
    // SQLite refuses a BEGIN inside an open transaction, so the second Begin also shows that the
    // first one has ended.
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx && db->Exec("INSERT INTO t VALUES(1)"));
  }
  {
    auto tx = Transaction::Begin(*db);
    ASSERT_TRUE(tx && db->Exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Commit());
  }
  auto st = db->Prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st && *st->Step());
  // Had the first insert survived, this would read "1,2".
  EXPECT_EQ(st->Text(0), "2");
}

// Every listing reads through an index: no full scan, no sort of its own.
struct PlanCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Written out here, not taken from Store: when a query there changes, its copy must follow or
  // the plan checked is no longer the one in use.
  const char* sql;
  const char* index;
};

// StoreTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base. SetUp has created the schema by the time the
// plan is asked for.
class QueryPlans : public StoreTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(QueryPlans, UseTheirIndex) {
  auto db = Database::Open(dataDir() + "/kivo.db");
  ASSERT_TRUE(db);
  // EXPLAIN QUERY PLAN only describes the statement, so the DELETE cases remove nothing. Column 3
  // of its rows is the readable detail.
  auto st = db->Prepare(std::string("EXPLAIN QUERY PLAN ") + GetParam().sql);
  ASSERT_TRUE(st) << st.error().message();
  auto details = st->Collect([](const Statement& row) { return row.Text(3); });
  ASSERT_TRUE(details);
  std::string all;
  for (const auto& d : *details) {
    all += d + " | ";
    // A scan is fine only in index order, stopped by the LIMIT; a table scan never.
    if (d.starts_with("SCAN ")) {
      EXPECT_NE(d.find(" USING "), std::string::npos) << d;
    }
  }
  // Matches "USING INDEX name" and "USING COVERING INDEX name" alike.
  EXPECT_NE(all.find(std::string("INDEX ") + GetParam().index), std::string::npos) << all;
  // SQLite reports a temporary B-tree when it has to sort rows itself, which means the index does
  // not supply the ORDER BY.
  EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Listings, QueryPlans,
    ::testing::Values(
        PlanCase{"all_deployments", "SELECT id FROM deployments ORDER BY started_at DESC LIMIT 100",
                 "deployments_started_at"},
        PlanCase{"sandbox_deployments",
                 "SELECT id FROM deployments WHERE sandbox_id='s' ORDER BY started_at DESC LIMIT 100",
                 "deployments_sandbox_started_at"},
        PlanCase{"latest_of_service",
                 "SELECT id FROM deployments WHERE sandbox_id='s' AND repository='r' ORDER BY started_at DESC "
                 "LIMIT 1",
                 "deployments_sandbox_repository_started_at"},
        PlanCase{"sandbox_services", "SELECT id FROM sandbox_services WHERE sandbox_id='s' ORDER BY repo",
                 "sandbox_services_sandbox_repo"},
        PlanCase{"template_services", "SELECT id FROM template_services WHERE template_id='t' ORDER BY repo",
                 "template_services_template_repo"},
        PlanCase{"routes_of_sandbox", "DELETE FROM routes WHERE sandbox_id='s'", "routes_sandbox"},
        PlanCase{"services_of_sandbox", "DELETE FROM sandbox_services WHERE sandbox_id='s'",
                 "sandbox_services_sandbox_repo"}),
    [](const auto& info) { return std::string(info.param.name); });

// Many threads at once on one store: no busy error, nothing lost.
TEST_F(StoreTest, ConcurrentUseNeverFailsAndLosesNothing) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; what is captured by
    // reference outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      // Failures are counted in an atomic and checked once after the join, as a fatal assertion on
      // a worker thread would not end the test.
      auto note = [&](const base::Status& s) {
        if (!s) ++failures;
      };
      std::string id = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Ids such as "t3-17" differ across threads and rounds, so no unique constraint can fail
        // and any error counted comes from the concurrent use.
        std::string n = id + "-" + std::to_string(i);
        Sandbox sb{.id = n, .name = n, .services = std::vector<SandboxService>{{.repo = "payment"}}};
        note(store->CreateSandbox(sb));
        note(store->CreateEnvironment(Environment{.id = n, .name = n, .values = std::map<std::string, std::string>{}}));
        note(store->StartDeploymentInSandbox(n, n, "payment", "main", "u", 0));
        // The threads all append to this one file, while the rows they write are their own.
        note(store->AppendEvent(LogEvent("shared", n, i)));
        note(store->AppendEvent(ProgressEvent(n, "git fetch")));
        // Must follow the start of the same deployment: a status for an id without a row changes
        // nothing, and the count of RUNNING rows below would fall short of 8 * 40 = 320.
        note(store->AppendEvent(StatusEvent(n, "RUNNING")));
        if (!store->ListSandboxes() || !store->GetSandbox(n) || !store->ListDeployments("", 100)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->ListSandboxes()->size(), std::size_t{kThreads * kRounds});
  EXPECT_EQ(store->ListEnvironments()->size(), std::size_t{kThreads * kRounds});
  EXPECT_EQ(sql("SELECT count(*) FROM deployments WHERE state='RUNNING'"), std::to_string(kThreads * kRounds));
  // A maxLines of 0 returns the whole file, so a lost line, or two run together, leaves fewer than
  // 320.
  auto lines = store->TailLogs("shared", 0);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), std::size_t{kThreads * kRounds});
  for (const auto& line : *lines) EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kivo::store
