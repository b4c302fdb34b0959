// seed_db --data=DIR [--deployments=100000]: a data directory whose kivo.db holds that many
// deployments, written with SQLite directly into the schema the store creates. A tenth of them
// belong to one of twenty sandboxes; start times are a second apart, newest last.

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "base/ids.h"
#include "bench/load/load.h"
#include "corrin/store/store.h"
#include "protocol/protocol.h"

// Lets the store create the schema, then fills the deployments table through one prepared insert
// inside a single transaction. Repository, branch, user and state follow from the row number; ids
// and sandbox ids are random on each run.
int main(int argc, char** argv) {
  using namespace kivo;
  bench::Args args(argc, argv);
  const std::string dir = args.Str("data");
  const std::int64_t count = args.Int("deployments", 100000);
  if (dir.empty()) bench::Die("seed_db: --data is required");
  {
    // Opened and closed for its side effect alone: the insert below needs the table to exist. The
    // block ends the store's life before the second connection opens the file.
    auto st = store::Store::Open(dir);
    if (!st) bench::Die("store: " + st.error().message());
    (void)(*st)->Close();
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/kivo.db").c_str(), &db) != SQLITE_OK) bench::Die("open kivo.db");
  // Connection settings for the seeding only; none of them is stored in the file.
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA cache_size=-262144; BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO deployments(id, sandbox_id, repository, branch, user, state, "
                     "host_port, started_at, completed_at) VALUES(?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  static const char* kRepos[] = {"account", "payment", "user", "notification", "api-gateway"};
  static const char* kStates[] = {"RUNNING", "FAILED", "STOPPED", "QUEUED"};
  std::vector<std::string> sandboxes;
  for (int i = 0; i < 20; ++i) sandboxes.push_back(base::RandomHex(8));
  // Row i starts i seconds after this moment, so the last row, i = count - 1, starts one second
  // before now.
  const std::int64_t start = protocol::NowMillis() - count * 1000;
  for (std::int64_t i = 0; i < count; ++i) {
    std::string id = base::RandomHex(8);
    std::string branch = "feature/bench-" + std::to_string(i % 997);
    std::string user = "user" + std::to_string(i % 37);
    const char* state = kStates[i % 4];
    // The id, branch and user strings die with each iteration, so SQLite is told to copy them.
    // Repository and state point at literals that outlive the statement and need no copy.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (i % 10 == 0) {
      sqlite3_bind_text(st, 2, sandboxes[i % 20].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 7, 9000 + i % 100);
    } else {
      // Bindings survive sqlite3_reset, so the nulls are bound explicitly; otherwise row 1 would
      // inherit the sandbox and port of row 0.
      sqlite3_bind_null(st, 2);
      sqlite3_bind_null(st, 7);
    }
    sqlite3_bind_text(st, 3, kRepos[i % 5], -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, branch.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, state, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, start + i * 1000);
    // Only STOPPED rows, those with i % 4 == 2, get a completion time, one minute after their
    // start; the others leave it null.
    if (std::string_view(state) == "STOPPED") {
      sqlite3_bind_int64(st, 9, start + i * 1000 + 60000);
    } else {
      sqlite3_bind_null(st, 9);
    }
    if (sqlite3_step(st) != SQLITE_DONE) bench::Die(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) bench::Die("commit");
  sqlite3_close(db);
  std::fprintf(stderr, "seeded %lld deployments into %s/kivo.db\n", static_cast<long long>(count), dir.c_str());
  return 0;
}
