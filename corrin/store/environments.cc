// Environments and the routes last pushed for each sandbox.

#include "base/json.h"
#include "corrin/store/store.h"

namespace kivo::store {

namespace {

// queryEnvironments reads these columns by position, 0 to 4, and appends its clause straight after
// the trailing space.
constexpr std::string_view kEnvironmentSelect =
    "SELECT id, name, values_json, created_at, updated_at FROM environments ";

// The stored text of a table of values: keys in byte order, HTML-safe escapes; absent is null.
std::string encodeValues(const std::optional<std::map<std::string, std::string>>& values) {
  // JSON null keeps an absent table distinct from an empty one, and decodeValues turns it back
  // into an absent one.
  if (!values) return "null";
  return base::json::Encode(base::json::FromMap(*values));
}

using Values = std::optional<std::map<std::string, std::string>>;

// values_json read back: empty text is an empty table, null an absent one.
base::Result<Values> decodeValues(const std::string& text) {
  if (text.empty()) return Values(std::map<std::string, std::string>{});
  auto parsed = base::json::ParseOne(text);
  if (!parsed) return base::Fail(parsed.error());
  // Must come before the object check, which would report a stored null as a type mismatch.
  if (parsed->is_null()) return Values{};
  if (!parsed->is_object()) return base::Fail(base::json::TopLevelMismatch(*parsed, "map[string]string"));
  std::map<std::string, std::string> table;
  for (const auto& member : parsed->get_object()) {
    // One value that is not a string fails the whole table; no partial table is returned.
    if (!member.value().is_string()) {
      return base::Fail(base::json::TopLevelMismatch(member.value(), "string"));
    }
    table.emplace(member.key(), member.value().get_string());
  }
  return Values(std::move(table));
}

// The row callback returns an Environment and has no way to report failure, so a decoding error is
// kept in decoded and raised once the rows are collected. One unreadable values_json therefore
// fails the whole list.
template <class BindFn>
base::Result<std::vector<Environment>> queryEnvironments(Database& db, std::string_view rest,
                                                         BindFn bind) {
  auto st = db.Prepare(std::string(kEnvironmentSelect) + std::string(rest));
  if (!st) return base::Fail(st.error());
  bind(*st);
  base::Status decoded;
  auto rows = st->Collect([&decoded](const Statement& row) {
    Environment env;
    env.id = row.Text(0);
    env.name = row.Text(1);
    auto values = decodeValues(row.Text(2));
    // Only the first decoding error is kept; later ones do not replace it.
    if (!values && decoded) decoded = base::Fail(values.error());
    if (values) env.values = std::move(*values);
    env.createdAt = row.Int(3);
    env.updatedAt = row.Int(4);
    return env;
  });
  // An error from the query itself takes precedence over a decoding error.
  if (rows && !decoded) return base::Fail(decoded.error());
  return rows;
}

// Turns a statement that ran but matched no row into ErrNotFound. It has to follow that statement
// directly on the same database, since Changes speaks of the latest one. SQLite counts matched
// rows even when the new values equal the old, so an update that alters nothing is still found.
base::Status notFoundUnlessChanged(Database& db, base::Status status) {
  if (!status) return status;
  if (db.Changes() == 0) return base::Fail(ErrNotFound);
  return {};
}

}  // namespace

// A createdAt of 0 means unset and is replaced by the current time; any other value is kept. The
// update time is the current time either way.
base::Status Store::CreateEnvironment(const Environment& env) {
  std::string values = encodeValues(env.values);
  std::int64_t updated = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "INSERT INTO environments(id, name, values_json, created_at, updated_at) VALUES(?,?,?,?,?)");
  if (!st) return base::Fail(st.error());
  return st->Bind(env.id)
      .Bind(env.name)
      .Bind(values)
      .Bind(env.createdAt != 0 ? env.createdAt : updated)
      .Bind(updated)
      .Run();
}

// created_at is not written, so a createdAt set in env has no effect.
base::Status Store::UpdateEnvironment(const Environment& env) {
  std::string values = encodeValues(env.values);
  std::int64_t updated = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare("UPDATE environments SET name=?, values_json=?, updated_at=? WHERE id=?");
  if (!st) return base::Fail(st.error());
  return notFoundUnlessChanged(db->db, st->Bind(env.name).Bind(values).Bind(updated).Bind(env.id).Run());
}

// A missing id is an error here, ErrNotFound, where GetDeployment returns an empty optional.
base::Result<Environment> Store::GetEnvironment(std::string_view id) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto found = queryEnvironments(db->db, "WHERE id=?", [id](Statement& st) { st.Bind(id); });
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(ErrNotFound);
  return std::move(found->front());
}

base::Result<std::vector<Environment>> Store::ListEnvironments() const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return queryEnvironments(db->db, "ORDER BY created_at DESC", [](Statement&) {});
}

base::Status Store::DeleteEnvironment(std::string_view id) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare("DELETE FROM environments WHERE id=?");
  if (!st) return base::Fail(st.error());
  return notFoundUnlessChanged(db->db, st->Bind(id).Run());
}

// Replaces the sandbox's whole set of routes: the old rows go and the new ones come in one
// transaction, and an empty list just clears them. A failed insert returns before Commit, so the
// deletion is not committed alone.
base::Status Store::SetRoutes(std::string_view sandboxId, const std::vector<Route>& routes) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto tx = Transaction::Begin(db->db);
  if (!tx) return base::Fail(tx.error());
  auto del = db->db.Prepare("DELETE FROM routes WHERE sandbox_id=?");
  if (!del) return base::Fail(del.error());
  if (auto status = del->Bind(sandboxId).Run(); !status) return status;
  for (const auto& route : routes) {
    auto st = db->db.Prepare(
        "INSERT INTO routes(id, sandbox_id, key, value, target_ocp) VALUES(?,?,?,?,?)");
    if (!st) return base::Fail(st.error());
    // A route without an id gets one from the sandbox and key: "s1" and "user" give "s1-user". The
    // sandbox comes from the argument; the one in the route is not read.
    std::string id = route.id.empty() ? std::string(sandboxId) + "-" + route.key : route.id;
    auto status =
        st->Bind(id).Bind(sandboxId).Bind(route.key).Bind(route.value).BindBool(route.targetOcp).Run();
    if (!status) return status;
  }
  return tx->Commit();
}

// Rowid order returns the routes in the order SetRoutes inserted them.
base::Result<std::vector<Route>> Store::ListRoutes(std::string_view sandboxId) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto st = db->db.Prepare(
      "SELECT id, sandbox_id, key, COALESCE(value,''), target_ocp FROM routes WHERE sandbox_id=? "
      "ORDER BY rowid");
  if (!st) return base::Fail(st.error());
  return st->Bind(sandboxId).Collect([](const Statement& row) {
    // Filled by position, so the SELECT's column order must match the order of Route's fields.
    return Route{row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Flag(4)};
  });
}

}  // namespace kivo::store
