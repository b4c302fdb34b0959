#pragma once

// Test fixture: a Store on a real database in a fresh TempDir, with a clock the test moves, and a
// second connection to the same file for looking at (or planting) raw rows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "corrin/store/store.h"

namespace kivo::store {

// Events as agents send them.
inline protocol::Event StatusEvent(std::string id, std::string state) {
  protocol::Event e;
  e.deploymentId = std::move(id);
  e.kind = protocol::kKindStatus;
  e.state = std::move(state);
  return e;
}
inline protocol::Event ProgressEvent(std::string id, std::string stage, std::string state = "") {
  protocol::Event e;
  e.deploymentId = std::move(id);
  e.kind = protocol::kKindProgress;
  e.stage = std::move(stage);
  e.state = std::move(state);
  return e;
}
inline protocol::Event LogEvent(std::string id, std::string line, std::int64_t at) {
  protocol::Event e;
  e.deploymentId = std::move(id);
  e.kind = protocol::kKindLog;
  e.line = std::move(line);
  e.at = at;
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen(std::size_t maxOpenLogFiles = LogFiles::kDefaultMaxOpen) {
    if (store) {
      ASSERT_TRUE(store->Close());
    }
    store.reset();
    Store::Options options;
    options.now = [this] { return clock.load(); };
    options.maxOpenLogFiles = maxOpenLogFiles;
    auto opened = Store::Open(dataDir(), std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }

  std::string dataDir() const { return dir.Join("data"); }

  // Runs one statement on a connection of its own and returns the first column of each row,
  // joined by ",".
  std::string sql(const std::string& statement) {
    auto db = Database::Open(dataDir() + "/kivo.db");
    EXPECT_TRUE(db) << db.error().message();
    auto st = db->Prepare(statement);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return "";
    auto rows = st->Collect([](const Statement& row) { return row.Text(0); });
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    for (const auto& row : rows.value_or(std::vector<std::string>{})) {
      if (!out.empty()) out += ",";
      out += row;
    }
    return out;
  }

  testing::TempDir dir;
  std::atomic<std::int64_t> clock{1'700'000'000'000};
  std::unique_ptr<Store> store;
};

}  // namespace kivo::store
