// listing_loop --data=DIR [--seconds=2] [--limit=100]: the natural cost of GET /api/deployments:
// the listing's query on a prepared statement of a bare SQLite connection plus the JSON encoding
// of its rows with the server's encoder, in a loop on one thread. Prints microseconds per listing
// and the size of one answer.

#include <sqlite3.h>

#include <string>

#include "base/json.h"
#include "bench/load/load.h"
#include "corrin/store/records.h"

// Times the listing in five rounds, each a fifth of --seconds (0.4 s at the default of 2), and
// reports the median of their averages, so one disturbed round does not move the figure.
int main(int argc, char** argv) {
  using namespace kivo;
  bench::Args args(argc, argv);
  const std::string dir = args.Str("data");
  const double seconds = static_cast<double>(args.Int("seconds", 2));
  const std::int64_t limit = args.Int("limit", 100);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/kivo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    bench::Die("open kivo.db");
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, COALESCE(sandbox_id,''), repository, branch, COALESCE(user,''), "
                         "state, COALESCE(container_id,''), COALESCE(host_port,0), started_at, "
                         "COALESCE(completed_at,0) FROM deployments ORDER BY started_at DESC LIMIT ?",
                         -1, &st, nullptr) != SQLITE_OK) {
    bench::Die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  // The text call comes before the bytes call, because it may convert the value and the length has
  // to match the converted form. A NULL column becomes an empty string.
  auto text = [&](int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
  };
  // Set by each pass and printed at the end; it holds the size of the latest body, newline
  // included.
  std::size_t bytes = 0;
  auto once = [&] {
    sqlite3_bind_int64(st, 1, limit);
    std::vector<store::Deployment> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      store::Deployment d;
      d.id = text(0);
      d.sandboxId = text(1);
      d.repository = text(2);
      d.branch = text(3);
      d.user = text(4);
      d.state = text(5);
      d.containerId = text(6);
      d.hostPort = static_cast<int>(sqlite3_column_int64(st, 7));
      d.startedAt = sqlite3_column_int64(st, 8);
      d.completedAt = sqlite3_column_int64(st, 9);
      rows.push_back(std::move(d));
    }
    // A statement has to be reset before it can be bound and stepped again, which the next pass
    // does.
    sqlite3_reset(st);
    std::string body = base::json::Encode(store::ToJSONArray(rows)) + "\n";
    bytes = body.size();
  };
  // Fifty passes without timing let caches fill before the first round is measured.
  for (int i = 0; i < 50; ++i) once();
  std::vector<double> perCall;
  for (int round = 0; round < 5; ++round) {
    std::int64_t n = 0;
    auto start = bench::Clock::now();
    auto until = start + std::chrono::duration<double>(seconds / 5);
    // The clock is read between listings, so a round may overrun by part of one; the average
    // divides by the time really spent.
    while (bench::Clock::now() < until) {
      once();
      ++n;
    }
    perCall.push_back(bench::Seconds(bench::Clock::now() - start) * 1e6 / static_cast<double>(n));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  bench::Result("listing_loop_us", bench::Median(perCall));
  bench::Result("listing_bytes", static_cast<double>(bytes));
  return 0;
}
