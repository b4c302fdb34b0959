// The audit trail's rows.

#include "corrin/store/audit.h"

#include "base/json.h"
#include "corrin/store/store.h"

namespace kivo::store {

// Listings go newest first by id, the order of writing, which the server clock cannot disturb;
// each filter's index holds the id (the rowid), so a filtered listing reads no row it skips. The
// index on the time serves a prune by age.
const char* const kAuditSchema = R"sql(
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  user TEXT NOT NULL,
  client TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS audit_user ON audit(user);
CREATE INDEX IF NOT EXISTS audit_action ON audit(action);
CREATE INDEX IF NOT EXISTS audit_target ON audit(target);
CREATE INDEX IF NOT EXISTS audit_at ON audit(at);
)sql";

bj::object ToJSON(const AuditEntry& entry) {
  bj::object out;
  out["id"] = entry.id;
  out["at"] = entry.at;
  out["user"] = entry.user;
  out["client"] = entry.client;
  out["action"] = entry.action;
  if (!entry.target.empty()) out["target"] = entry.target;
  out["details"] = entry.details;
  return out;
}

base::Status Store::AppendAudit(const AuditEntry& entry) {
  std::int64_t at = entry.at != 0 ? entry.at : now();
  std::string details = base::json::Encode(entry.details);
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "INSERT INTO audit(at, user, client, action, target, details) VALUES(?,?,?,?,?,?)");
  if (!st) return base::Fail(st.error());
  return st->Bind(at)
      .Bind(entry.user)
      .Bind(entry.client)
      .Bind(entry.action)
      .Bind(entry.target)
      .Bind(details)
      .Run();
}

base::Result<std::vector<AuditEntry>> Store::ListAudit(const AuditFilter& filter) const {
  std::int64_t limit = filter.limit;
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  std::string sql = "SELECT id, at, user, client, action, target, details FROM audit";
  std::vector<const std::string*> values;
  for (auto [column, value] : {std::pair{"user", &filter.user}, std::pair{"action", &filter.action},
                               std::pair{"target", &filter.target}}) {
    if (value->empty()) continue;
    sql += values.empty() ? " WHERE " : " AND ";
    sql += std::string(column) + "=?";
    values.push_back(value);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(sql);
  if (!st) return base::Fail(st.error());
  for (const auto* value : values) st->Bind(*value);
  st->Bind(limit);
  return st->Collect([](const Statement& row) {
    AuditEntry entry{.id = row.Int(0),
                     .at = row.Int(1),
                     .user = row.Text(2),
                     .client = row.Text(3),
                     .action = row.Text(4),
                     .target = row.Text(5)};
    // Only the store writes the column, always an object; anything else reads as none.
    if (auto details = base::json::ParseOne(row.Text(6)); details && details->is_object()) {
      entry.details = std::move(details->get_object());
    }
    return entry;
  });
}

}  // namespace kivo::store
