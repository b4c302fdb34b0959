// Deployment rows, progress rows and the recording of agent events.

#include "corrin/store/store.h"

namespace kivo::store {

namespace {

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

base::Result<std::optional<Deployment>> firstOf(base::Result<std::vector<Deployment>> rows) {
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return std::optional<Deployment>{};
  return std::optional<Deployment>(std::move(rows->front()));
}

}  // namespace

base::Status Store::StartDeploymentInSandbox(std::string_view id, std::string_view sandboxId,
                                             std::string_view repository, std::string_view branch,
                                             std::string_view user, int hostPort) {
  std::int64_t started = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "INSERT OR IGNORE INTO deployments(id, sandbox_id, repository, branch, user, state, host_port, "
      "started_at) VALUES(?,?,?,?,?,?,?,?)");
  if (!st) return base::Fail(st.error());
  st->Bind(id).BindTextOrNull(sandboxId).Bind(repository).Bind(branch).Bind(user).Bind(kStateQueued);
  if (hostPort > 0) {
    st->Bind(std::int64_t{hostPort});
  } else {
    st->BindNull();
  }
  return st->Bind(started).Run();
}

base::Status Store::FinishDeployment(std::string_view id, std::string_view state) {
  std::int64_t completed = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare("UPDATE deployments SET state=?, completed_at=? WHERE id=?");
  if (!st) return base::Fail(st.error());
  return st->Bind(state).Bind(completed).Bind(id).Run();
}

base::Status Store::MarkStage(std::string_view deploymentId, std::string_view stage, bool ok) {
  std::int64_t at = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare("INSERT INTO progress(deployment_id, stage, ok, at) VALUES(?,?,?,?)");
  if (!st) return base::Fail(st.error());
  return st->Bind(deploymentId).Bind(stage).BindBool(ok).Bind(at).Run();
}

base::Status Store::AppendEvent(const protocol::Event& event) {
  if (event.kind == protocol::kKindStatus) {
    auto db = lockDB();
    if (!db) return base::Fail(db.error());
    auto st = db->db.Prepare("UPDATE deployments SET state=? WHERE id=?");
    if (!st) return base::Fail(st.error());
    return st->Bind(event.state).Bind(event.deploymentId).Run();
  }
  if (event.kind == protocol::kKindProgress) {
    return MarkStage(event.deploymentId, event.stage, event.state != protocol::kStateFailed);
  }
  if (event.kind == protocol::kKindLog) {
    return logs_.Append(event.deploymentId, event.line, event.at);
  }
  return {};
}

base::Result<std::vector<Deployment>> Store::ListDeployments(std::string_view sandboxId,
                                                             std::int64_t limit) const {
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  if (sandboxId.empty()) {
    return queryDeployments(db->db, "ORDER BY started_at DESC LIMIT ?",
                            [&](Statement& st) { st.Bind(limit); });
  }
  return queryDeployments(db->db, "WHERE sandbox_id=? ORDER BY started_at DESC LIMIT ?",
                          [&](Statement& st) { st.Bind(sandboxId).Bind(limit); });
}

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

}  // namespace kivo::store
