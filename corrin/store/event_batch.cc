// The store writer's side of the Store: a batch of agent events recorded at once, and the reads a
// deployment stream makes of the log files by position.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "corrin/store/store.h"

namespace kivo::store {

namespace {

// Lets AppendEvents tell a locked database, which ends its loop over the events, from another
// event failure, which does not.
bool busy(const base::Error& error) {
  // DatabaseError marks busy failures; the text is the only thing an Error keeps.
  return error.message().ends_with("(SQLITE_BUSY)");
}

}  // namespace

// Log lines go to their files first, then rows to the database. positions runs parallel to events
// and must be at least as long; the entries of other kinds are left untouched.
base::Status Store::AppendEvents(std::span<const protocol::Event> events,
                                 std::span<LogPosition> positions) {
  base::Status first;
  auto note = [&](base::Status status) {
    // A true status means success, so the earliest failure is kept and later ones are dropped.
    if (!status && first) first = std::move(status);
  };

  std::vector<LogLine> lines;
  bool rows = false;
  for (std::size_t i = 0; i < events.size();) {
    const auto& event = events[i];
    if (event.kind != protocol::kKindLog) {
      rows = rows || event.kind == protocol::kKindStatus || event.kind == protocol::kKindProgress;
      ++i;
      continue;
    }
    std::size_t end = i;
    lines.clear();
    // A run ends at another kind or deployment: log d1, log d1, status, log d1 makes two writes,
    // filling positions 0 and 1, then 3.
    while (end < events.size() && events[end].kind == protocol::kKindLog &&
           events[end].deploymentId == event.deploymentId) {
      lines.push_back(LogLine{events[end].line, events[end].at});
      ++end;
    }
    note(logs_.AppendBatch(event.deploymentId, lines, positions.subspan(i, end - i)));
    i = end;
  }
  // A batch without status or progress events never takes the database lock.
  if (!rows) return first;

  std::int64_t at = now();
  auto db = lockDB();
  if (!db) return base::Fail(db.error());
  auto tx = Transaction::Begin(db->db);
  if (!tx) {
    note(base::Fail(tx.error()));
    return first;
  }
  for (const auto& event : events) {
    auto status = recordEvent(db->db, event, at);
    if (!status) {
      bool stop = busy(status.error());
      note(std::move(status));
      if (stop) break;
    }
  }
  // Reached after a busy stop too, to keep what was recorded before it.
  note(tx->Commit());
  return first;
}

base::Result<std::vector<std::string>> Store::TailLogs(std::string_view deploymentId, int maxLines,
                                                        std::int64_t& end) const {
  return logs_.Tail(deploymentId, maxLines, &end);
}

// Returns whole lines only, with next just past the last one. For bytes "ab\ncd\n", from 0, to 6
// and maxBytes 4, it reads "ab\nc", returns "ab" and sets next to 3.
base::Result<std::vector<std::string>> Store::ReadLogLines(std::string_view deploymentId,
                                                           std::int64_t from, std::int64_t to,
                                                           std::size_t maxBytes,
                                                           std::int64_t& next) const {
  return logs_.ReadLines(deploymentId, from, to, maxBytes, next);
}

}  // namespace kivo::store
