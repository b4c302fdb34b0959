// Deployment rows, progress and stage rows, and the recording of agent events.

#include "corrin/store/store.h"

#include <string>
#include <vector>

namespace kivo::store {

namespace {

// readDeployment reads these columns by position, 0 to 9, so a change in the order here needs the
// same change there. COALESCE turns NULL into "" or 0, which is why a deployment with no port or
// no completion time reads back with 0. The trailing space lets a WHERE or ORDER BY clause be
// appended directly.
constexpr std::string_view kDeploymentSelect =
    "SELECT id, COALESCE(sandbox_id,''), repository, branch, COALESCE(user,''), state, "
    "COALESCE(container_id,''), COALESCE(host_port,0), started_at, COALESCE(completed_at,0) "
    "FROM deployments ";

Deployment readDeployment(const Statement& st) {
  Deployment d;
  d.id = st.Text(0);
  d.sandboxId = st.Text(1);
  d.repository = st.Text(2);
  d.branch = st.Text(3);
  d.user = st.Text(4);
  d.state = st.Text(5);
  d.containerId = st.Text(6);
  d.hostPort = static_cast<int>(st.Int(7));
  d.startedAt = st.Int(8);
  d.completedAt = st.Int(9);
  return d;
}

// Runs a deployment query whose parameters bind(st) sets.
template <class BindFn>
base::Result<std::vector<Deployment>> queryDeployments(Database& db, std::string_view rest,
                                                       BindFn bind) {
  auto st = db.Prepare(std::string(kDeploymentSelect) + std::string(rest));
  if (!st) return base::Fail(st.error());
  bind(*st);
  return st->Collect(readDeployment);
}

// A stage's row: a start (re)opens it; an end closes it, opening it first when its start never
// arrived, so every row has a start time.
constexpr std::string_view kStageStarted =
    "INSERT INTO deployment_stages(deployment_id, stage, started_at) VALUES(?,?,?) "
    "ON CONFLICT(deployment_id, stage) DO UPDATE SET started_at=excluded.started_at, "
    "finished_at=NULL, ok=0, error=NULL";
// On conflict started_at is left out of the update, so an end keeps the start already recorded.
// The started_at given in VALUES counts only when the row is new.
constexpr std::string_view kStageFinished =
    "INSERT INTO deployment_stages(deployment_id, stage, started_at, finished_at, ok, error) "
    "VALUES(?,?,?,?,?,?) ON CONFLICT(deployment_id, stage) DO UPDATE SET "
    "finished_at=excluded.finished_at, ok=excluded.ok, error=excluded.error";

// The pipeline's report before a stage runs is "starting <stage>"; its outcome is "ok" or the
// failure's text.
constexpr std::string_view kStartingPrefix = "starting ";

// Appends a row on each call, so a stage reported twice has two progress rows, while
// deployment_stages keeps one row per deployment and stage. It takes no lock: the caller passes a
// database it already holds.
base::Status markStage(Database& db, std::string_view deploymentId, std::string_view stage, bool ok,
                       std::int64_t at) {
  auto st = db.Prepare("INSERT INTO progress(deployment_id, stage, ok, at) VALUES(?,?,?,?)");
  if (!st) return base::Fail(st.error());
  return st->Bind(deploymentId).Bind(stage).BindBool(ok).Bind(at).Run();
}

// A report counts as a start only when it is ok and its line has the prefix; a failure whose text
// happens to begin with "starting " still closes the stage. The stage name comes from event.stage,
// and the rest of the line is not compared with it.
base::Status noteStage(Database& db, const protocol::Event& event, bool ok, std::int64_t at) {
  if (ok && event.line.starts_with(kStartingPrefix)) {
    auto st = db.Prepare(kStageStarted);
    if (!st) return base::Fail(st.error());
    return st->Bind(event.deploymentId).Bind(event.stage).Bind(at).Run();
  }
  auto st = db.Prepare(kStageFinished);
  if (!st) return base::Fail(st.error());
  // The time is bound twice, as started_at and as finished_at, so a stage whose start never
  // arrived gets equal start and end times.
  st->Bind(event.deploymentId).Bind(event.stage).Bind(at).Bind(at).BindBool(ok);
  if (ok) {
    st->BindNull();
  } else {
    // Only a failure keeps its line; the text of a successful outcome is dropped and error stays
    // NULL.
    st->Bind(event.line);
  }
  return st->Run();
}

// Keeps "query failed" apart from "no such row": the first is an error, the second a success
// holding an empty optional, so callers have two levels to test. The rows come in by value so that
// the first can be moved out.
base::Result<std::optional<Deployment>> firstOf(base::Result<std::vector<Deployment>> rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Deployment>{};
  return std::optional<Deployment>(std::move(rows->front()));
}

}  // namespace

// OR IGNORE makes a repeated start harmless: a row with the same id stays exactly as first written
// and the call still succeeds, so the status does not tell whether a row was added.
base::Status Store::StartDeploymentInSandbox(std::string_view id, std::string_view sandboxId,
                                             std::string_view repository, std::string_view branch,
                                             std::string_view user, int hostPort) {
  // Read before lockDB, so the start time does not include the time spent getting the database.
  std::int64_t started = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "INSERT OR IGNORE INTO deployments(id, sandbox_id, repository, branch, user, state, host_port, "
      "started_at) VALUES(?,?,?,?,?,?,?,?)");
  if (!st) return base::Fail(st.error());
  st->Bind(id).BindTextOrNull(sandboxId).Bind(repository).Bind(branch).Bind(user).Bind(kStateQueued);
  // Zero and negative ports are stored as NULL, which the shared SELECT reads back as 0.
  if (hostPort > 0) {
    st->Bind(std::int64_t{hostPort});
  } else {
    st->BindNull();
  }
  return st->Bind(started).Run();
}

// Overwrites whatever state and completion time the row has, unlike StopDeployment. An unknown id
// matches no row and still succeeds.
base::Status Store::FinishDeployment(std::string_view id, std::string_view state) {
  std::int64_t completed = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare("UPDATE deployments SET state=?, completed_at=? WHERE id=?");
  if (!st) return base::Fail(st.error());
  return st->Bind(state).Bind(completed).Bind(id).Run();
}

// A row already FAILED or STOPPED is left alone, so a second stop keeps the first completion time.
// COALESCE matters for a NULL state: NULL NOT IN (...) is not true in SQL, and such a row would be
// passed over.
base::Status Store::StopDeployment(std::string_view id) {
  std::int64_t completed = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  // One statement, so a "FAILED" status arriving meanwhile is never overwritten by the stop.
  auto st = db->db.Prepare(
      "UPDATE deployments SET state=?, completed_at=? WHERE id=? AND COALESCE(state,'') NOT IN (?,?)");
  if (!st) return base::Fail(st.error());
  return st->Bind(protocol::kStateStopped)
      .Bind(completed)
      .Bind(id)
      .Bind(protocol::kStateFailed)
      .Bind(protocol::kStateStopped)
      .Run();
}

// Writes the progress row only; deployment_stages, and so ListStages, is not touched.
base::Status Store::MarkStage(std::string_view deploymentId, std::string_view stage, bool ok) {
  std::int64_t at = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return markStage(db->db, deploymentId, stage, ok, at);
}

// Runs on the caller's database and inside the caller's transaction, which the two writes of a
// progress event depend on. A status event changes state alone and leaves completed_at as it was.
base::Status Store::recordEvent(Database& db, const protocol::Event& event, std::int64_t at) {
  if (event.kind == protocol::kKindStatus) {
    auto st = db.Prepare("UPDATE deployments SET state=? WHERE id=?");
    if (!st) return base::Fail(st.error());
    return st->Bind(event.state).Bind(event.deploymentId).Run();
  }
  if (event.kind == protocol::kKindProgress) {
    // The comparison is exact: "", "RUNNING" and even "failed" all count as ok.
    bool ok = event.state != protocol::kStateFailed;
    if (auto status = markStage(db, event.deploymentId, event.stage, ok, at); !status) return status;
    return noteStage(db, event, ok, at);
  }
  return {};
}

// Log lines go to logs_ with the event's own time, while status and progress rows are stamped with
// the store's clock. Unknown kinds succeed without taking the database.
base::Status Store::AppendEvent(const protocol::Event& event) {
  if (event.kind == protocol::kKindLog) {
    return logs_.Append(event.deploymentId, event.line, event.at);
  }
  if (event.kind != protocol::kKindStatus && event.kind != protocol::kKindProgress) return {};
  std::int64_t at = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  // A progress event writes two rows; both or neither.
  auto tx = Transaction::Begin(db->db);
  if (!tx) return base::Fail(tx.error());
  // Leaving here skips Commit, which is what keeps a half-recorded event out.
  if (auto status = recordEvent(db->db, event, at); !status) return status;
  return tx->Commit();
}

base::Result<std::vector<Deployment>> Store::ListDeployments(std::string_view sandboxId,
                                                             std::int64_t limit) const {
  // An empty sandboxId means no filter, so the list then covers deployments of every sandbox and
  // of none.
  return ListDeployments(DeploymentFilter{.sandboxId = std::string(sandboxId)}, limit);
}

base::Result<std::vector<Deployment>> Store::ListDeployments(const DeploymentFilter& filter,
                                                             std::int64_t limit) const {
  // An out-of-range limit falls back to the default instead of being clamped to the maximum.
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  // Each filter has an index on (column, started_at), so one alone neither scans nor sorts.
  std::string where;
  // Holds views into the filter's strings, which stay alive until the query has run. Values reach
  // SQL only through placeholders; the column names are the literals passed below.
  std::vector<std::string_view> values;
  auto match = [&](std::string_view column, const std::string& value) {
    if (value.empty()) return;
    where += where.empty() ? "WHERE " : " AND ";
    where += std::string(column) + "=?";
    values.push_back(value);
  };
  // With sandboxId "s1" and state "FAILED" the clause becomes "WHERE sandbox_id=? AND state=? ",
  // and values holds the two in that order.
  match("sandbox_id", filter.sandboxId);
  match("repository", filter.repository);
  match("state", filter.state);
  match("user", filter.user);
  if (!where.empty()) where += ' ';
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return queryDeployments(db->db, where + "ORDER BY started_at DESC LIMIT ?", [&](Statement& st) {
    // Binding follows the order of the match calls, with the limit last, as the placeholders stand
    // in the text.
    for (auto value : values) st.Bind(value);
    st.Bind(limit);
  });
}

// Deployments started without a sandbox hold NULL there, and NULL equals nothing in SQL, so an
// empty sandboxId does not find them.
base::Result<std::optional<Deployment>> Store::LatestDeploymentBySandboxService(
    std::string_view sandboxId, std::string_view repository) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return firstOf(queryDeployments(
      db->db, "WHERE sandbox_id=? AND repository=? ORDER BY started_at DESC LIMIT 1",
      [&](Statement& st) { st.Bind(sandboxId).Bind(repository); }));
}

base::Result<std::optional<Deployment>> Store::GetDeployment(std::string_view id) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return firstOf(queryDeployments(db->db, "WHERE id=?", [&](Statement& st) { st.Bind(id); }));
}

// Ordering by rowid keeps reports that share the same time in the order they were inserted.
base::Result<std::vector<Progress>> Store::ListProgress(std::string_view deploymentId) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "SELECT deployment_id, stage, ok, at FROM progress WHERE deployment_id=? ORDER BY rowid");
  if (!st) return base::Fail(st.error());
  return st->Bind(deploymentId).Collect([](const Statement& row) {
    return Progress{row.Text(0), row.Text(1), row.Flag(2), row.Int(3)};
  });
}

// A stage still running has finishedAt 0 and ok false, so ok means something only once finishedAt
// is set. A stage that is run again gets a new started_at and moves down the list accordingly.
base::Result<std::vector<DeploymentStage>> Store::ListStages(std::string_view deploymentId) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "SELECT stage, started_at, COALESCE(finished_at,0), ok, COALESCE(error,'') FROM deployment_stages "
      "WHERE deployment_id=? ORDER BY started_at, rowid");
  if (!st) return base::Fail(st.error());
  return st->Bind(deploymentId).Collect([](const Statement& row) {
    return DeploymentStage{row.Text(0), row.Int(1), row.Int(2), row.Flag(3), row.Text(4)};
  });
}

}  // namespace kivo::store
