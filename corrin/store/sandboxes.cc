// Sandboxes and templates with their services. The two families share one pattern; a family's
// traits name its tables and how its parent row is written and read.

#include "corrin/store/store.h"

namespace kivo::store {

namespace {

// Policy type that is never instantiated: the templates below take it as F and reach everything
// through its static members, so a new family must offer the same set of names.
struct SandboxFamily {
  using Record = Sandbox;
  using Service = SandboxService;
  static constexpr std::string_view kParentTable = "sandboxes";
  static constexpr std::string_view kServiceTable = "sandbox_services";
  static constexpr std::string_view kParentColumn = "sandbox_id";
  // The column order is a contract with read(), which picks columns by position. COALESCE turns a
  // NULL environment id or port back into the '' or 0 it was written from. The trailing space lets
  // query() append its clause.
  static constexpr std::string_view kSelect =
      "SELECT id, name, COALESCE(gateway_branch,''), COALESCE(gateway_env_id,''), "
      "COALESCE(gateway_host_port,0), created_at, updated_at FROM sandboxes ";

  // Gives a mutable reference so that one accessor both sets and reads the parent id, whose field
  // name differs between the families.
  static std::string& parentOf(Service& s) { return s.sandboxId; }

  // The times come in as arguments because create() settles them; the ones inside r are not looked
  // at.
  static base::Status insert(Database& db, const Record& r, std::int64_t created, std::int64_t updated) {
    auto st = db.Prepare(
        "INSERT INTO sandboxes(id, name, gateway_branch, gateway_env_id, gateway_host_port, "
        "created_at, updated_at) VALUES(?,?,?,?,?,?,?)");
    if (!st) return base::Fail(st.error());
    // An empty environment id and a port of 0 are stored as NULL, while an empty branch is stored
    // as ''. A negative port is a real value here: -1 is stored as -1.
    return st->Bind(r.id)
        .Bind(r.name)
        .Bind(r.gatewayBranch)
        .BindTextOrNull(r.gatewayEnvId)
        .BindIntOrNull(r.gatewayHostPort)
        .Bind(created)
        .Bind(updated)
        .Run();
  }

  // created_at is not in the SET list, so the stored creation time survives whatever r.createdAt
  // holds. An id that matches no row is no error at this level; the generic update() detects it
  // from the change count.
  static base::Status update(Database& db, const Record& r, std::int64_t updated) {
    auto st = db.Prepare(
        "UPDATE sandboxes SET name=?, gateway_branch=?, gateway_env_id=?, gateway_host_port=?, "
        "updated_at=? WHERE id=?");
    if (!st) return base::Fail(st.error());
    // The id is bound last because its placeholder stands in the WHERE clause, after those of the
    // SET list.
    return st->Bind(r.name)
        .Bind(r.gatewayBranch)
        .BindTextOrNull(r.gatewayEnvId)
        .BindIntOrNull(r.gatewayHostPort)
        .Bind(updated)
        .Bind(r.id)
        .Run();
  }

  // Positions must follow kSelect. The services stay unset here; query() fills them with a second
  // statement.
  static Record read(const Statement& st) {
    Record r;
    r.id = st.Text(0);
    r.name = st.Text(1);
    r.gatewayBranch = st.Text(2);
    r.gatewayEnvId = st.Text(3);
    r.gatewayHostPort = static_cast<int>(st.Int(4));
    r.createdAt = st.Int(5);
    r.updatedAt = st.Int(6);
    return r;
  }
};

// Templates carry no gateway environment or port, so the positions in read() differ from the
// sandbox ones: created_at is column 3 here and column 5 there.
struct TemplateFamily {
  using Record = Template;
  using Service = TemplateService;
  static constexpr std::string_view kParentTable = "templates";
  static constexpr std::string_view kServiceTable = "template_services";
  static constexpr std::string_view kParentColumn = "template_id";
  static constexpr std::string_view kSelect =
      "SELECT id, name, COALESCE(gateway_branch,''), created_at, updated_at FROM templates ";

  static std::string& parentOf(Service& s) { return s.templateId; }

  static base::Status insert(Database& db, const Record& r, std::int64_t created, std::int64_t updated) {
    auto st = db.Prepare(
        "INSERT INTO templates(id, name, gateway_branch, created_at, updated_at) VALUES(?,?,?,?,?)");
    if (!st) return base::Fail(st.error());
    return st->Bind(r.id).Bind(r.name).Bind(r.gatewayBranch).Bind(created).Bind(updated).Run();
  }

  static base::Status update(Database& db, const Record& r, std::int64_t updated) {
    auto st = db.Prepare("UPDATE templates SET name=?, gateway_branch=?, updated_at=? WHERE id=?");
    if (!st) return base::Fail(st.error());
    return st->Bind(r.name).Bind(r.gatewayBranch).Bind(updated).Bind(r.id).Run();
  }

  static Record read(const Statement& st) {
    Record r;
    r.id = st.Text(0);
    r.name = st.Text(1);
    r.gatewayBranch = st.Text(2);
    r.createdAt = st.Int(3);
    r.updatedAt = st.Int(4);
    return r;
  }
};

// Used for SQL built from the families' constants and fixed text, since SQLite cannot bind a table
// or column name as a parameter. Ids and other values go through Bind instead.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

// Every service belongs to the record it is written with; one without an id gets
// "<parent id>-<repo>". This is the one change made to the caller's record.
template <class F>
void assignServices(typename F::Record& record) {
  if (!record.services) return;
  for (auto& service : *record.services) {
    F::parentOf(service) = record.id;
    // Parent "abc123" with repo "payment" gives "abc123-payment". Two services of one repo without
    // ids therefore get the same id, and the primary key rejects the second, which fails the whole
    // write.
    if (service.id.empty()) service.id = record.id + "-" + service.repo;
  }
}

// Expects assignServices to have run and a transaction to be open: ids are written as they stand,
// and a failure midway leaves earlier rows for the transaction to drop.
template <class F>
base::Status insertServices(Database& db, const typename F::Record& record) {
  if (!record.services) return {};
  auto sql = cat({"INSERT INTO ", F::kServiceTable, "(id, ", F::kParentColumn,
                  ", repo, branch, env_id, host_port, use_ocp) VALUES(?,?,?,?,?,?,?)"});
  // Copies each service because parentOf needs a non-const reference, which a const record cannot
  // give.
  for (auto service : *record.services) {
    auto st = db.Prepare(sql);
    if (!st) return base::Fail(st.error());
    auto status = st->Bind(service.id)
                      .Bind(F::parentOf(service))
                      .Bind(service.repo)
                      .Bind(service.branch)
                      .BindTextOrNull(service.envId)
                      .BindIntOrNull(service.hostPort)
                      .BindBool(service.useOcp)
                      .Run();
    if (!status) return status;
  }
  return {};
}

// Deleting no rows is a success, so a parent without services passes.
template <class F>
base::Status deleteServices(Database& db, std::string_view parentId) {
  auto st = db.Prepare(cat({"DELETE FROM ", F::kServiceTable, " WHERE ", F::kParentColumn, "=?"}));
  if (!st) return base::Fail(st.error());
  return st->Bind(parentId).Run();
}

template <class F>
base::Status loadServices(Database& db, typename F::Record& record) {
  auto st = db.Prepare(cat({"SELECT id, ", F::kParentColumn,
                            ", repo, COALESCE(branch,''), COALESCE(env_id,''), COALESCE(host_port,0), "
                            "COALESCE(use_ocp,0) FROM ",
                            F::kServiceTable, " WHERE ", F::kParentColumn, "=? ORDER BY repo"}));
  if (!st) return base::Fail(st.error());
  auto services = st->Bind(record.id).Collect([](const Statement& row) {
    typename F::Service s;
    s.id = row.Text(0);
    F::parentOf(s) = row.Text(1);
    s.repo = row.Text(2);
    s.branch = row.Text(3);
    s.envId = row.Text(4);
    s.hostPort = static_cast<int>(row.Int(5));
    // Reads true for a stored 1; NULL becomes 0 through COALESCE, and a value such as 2 reads
    // false.
    s.useOcp = row.Flag(6);
    return s;
  });
  if (!services) return base::Fail(services.error());
  // The tables cannot tell an empty list from an unset one, so a record written with an empty list
  // reads back with services unset.
  if (services->empty()) {
    record.services.reset();
  } else {
    record.services = std::move(*services);
  }
  return {};
}

// Ids are assigned before the transaction begins, so the caller's services are changed even when
// the create then fails. An early return skips Commit, and nothing inserted so far is kept.
template <class F>
base::Status create(Database& db, typename F::Record& record, std::int64_t now) {
  assignServices<F>(record);
  auto tx = Transaction::Begin(db);
  if (!tx) return base::Fail(tx.error());
  // A nonzero createdAt is kept, so 42 stays 42, while 0 means now; updated_at is now in both
  // cases. Neither time is written back into the record.
  if (auto status = F::insert(db, record, record.createdAt != 0 ? record.createdAt : now, now); !status) {
    return status;
  }
  if (auto status = insertServices<F>(db, record); !status) return status;
  return tx->Commit();
}

// Services are replaced as a whole, not merged: a record with services unset or empty loses the
// stored ones.
template <class F>
base::Status update(Database& db, typename F::Record& record, std::int64_t now) {
  assignServices<F>(record);
  auto tx = Transaction::Begin(db);
  if (!tx) return base::Fail(tx.error());
  if (auto status = F::update(db, record, now); !status) return status;
  // Has to follow the parent UPDATE directly, as deleteServices would replace the change count.
  // Without it, an unknown id would go on to insert services that have no parent, since the schema
  // declares no foreign key.
  if (db.Changes() == 0) return base::Fail(ErrNotFound);
  // Old rows go first so that a service that stays can take its id, such as "s-user", again
  // without a primary key clash.
  if (auto status = deleteServices<F>(db, record.id); !status) return status;
  if (auto status = insertServices<F>(db, record); !status) return status;
  return tx->Commit();
}

// The parent rows that `rest` selects, each with its services.
template <class F, class BindFn>
base::Result<std::vector<typename F::Record>> query(Database& db, std::string_view rest, BindFn bind) {
  // The clause becomes part of the SQL text, so callers pass literals and supply values through
  // bind.
  auto st = db.Prepare(cat({F::kSelect, rest}));
  if (!st) return base::Fail(st.error());
  bind(*st);
  auto records = st->Collect(F::read);
  if (!records) return records;
  // Runs one more statement per parent; if one fails, the whole query fails instead of returning a
  // partial list.
  for (auto& record : *records) {
    if (auto loaded = loadServices<F>(db, record); !loaded) return base::Fail(loaded.error());
  }
  return records;
}

template <class F>
base::Result<typename F::Record> get(Database& db, std::string_view id) {
  auto records = query<F>(db, "WHERE id=?", [id](Statement& st) { st.Bind(id); });
  if (!records) return base::Fail(records.error());
  if (records->empty()) return base::Fail(ErrNotFound);
  return std::move(records->front());
}

template <class F>
base::Status remove(Database& db, std::string_view id) {
  auto tx = Transaction::Begin(db);
  if (!tx) return base::Fail(tx.error());
  if (auto status = deleteServices<F>(db, id); !status) return status;
  auto st = db.Prepare(cat({"DELETE FROM ", F::kParentTable, " WHERE id=?"}));
  if (!st) return base::Fail(st.error());
  if (auto status = st->Bind(id).Run(); !status) return status;
  // Reads the count left by the parent's DELETE. For an unknown id the return skips Commit, so the
  // service deletion before it does not last either.
  if (db.Changes() == 0) return base::Fail(ErrNotFound);
  return tx->Commit();
}

}  // namespace

// The local db holds the store's lock until the method returns, so the whole transaction runs
// under it. A closed database is reported by lockDB before any SQL runs.
base::Status Store::CreateSandbox(Sandbox& sandbox) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return create<SandboxFamily>(db->db, sandbox, now());
}

base::Status Store::UpdateSandbox(Sandbox& sandbox) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return update<SandboxFamily>(db->db, sandbox, now());
}

base::Result<Sandbox> Store::GetSandbox(std::string_view id) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return get<SandboxFamily>(db->db, id);
}

// Records with equal creation times come in no set order.
base::Result<std::vector<Sandbox>> Store::ListSandboxes() const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return query<SandboxFamily>(db->db, "ORDER BY created_at DESC", [](Statement&) {});
}

// Touches the sandbox and its services; deployments and routes that name the sandbox stay.
base::Status Store::DeleteSandbox(std::string_view id) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return remove<SandboxFamily>(db->db, id);
}

base::Status Store::CreateTemplate(Template& tmpl) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return create<TemplateFamily>(db->db, tmpl, now());
}

base::Status Store::UpdateTemplate(Template& tmpl) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return update<TemplateFamily>(db->db, tmpl, now());
}

base::Result<Template> Store::GetTemplate(std::string_view id) const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return get<TemplateFamily>(db->db, id);
}

base::Result<std::vector<Template>> Store::ListTemplates() const {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return query<TemplateFamily>(db->db, "ORDER BY created_at DESC", [](Statement&) {});
}

base::Status Store::DeleteTemplate(std::string_view id) {
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  return remove<TemplateFamily>(db->db, id);
}

// Takes no lock itself because GetTemplate and CreateSandbox each take and release it. The branch
// and services come from the template, replacing any in the given sandbox; its other fields are
// kept.
base::Status Store::CloneTemplateIntoSandbox(std::string_view templateId, const Sandbox& sandbox) {
  auto tmpl = GetTemplate(templateId);
  if (!tmpl) return base::Fail(tmpl.error());
  Sandbox copy = sandbox;
  copy.gatewayBranch = tmpl->gatewayBranch;
  std::vector<SandboxService> services;
  for (const auto& t : tmpl->services.value_or(std::vector<TemplateService>{})) {
    // Positional, so it depends on the field order of SandboxService. The id is left empty for
    // create() to derive from the new sandbox, because reusing the template service's id would
    // clash on a second clone.
    services.push_back(SandboxService{"", copy.id, t.repo, t.branch, t.envId, t.hostPort, t.useOcp});
  }
  copy.services = std::move(services);
  return CreateSandbox(copy);
}

}  // namespace kivo::store
