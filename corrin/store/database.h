#pragma once

// A thin RAII layer over one SQLite connection: Database (the connection), Statement (a prepared
// statement with positional "?" parameters) and Transaction (rolled back unless committed).
//
// None of these is thread-safe; the Store serialises every use of its one connection. A Statement
// and a Transaction must not outlive the Database they came from.
//
// Failures come back as errors whose text is SQLite's description of the extended result code,
// ": ", the connection's message (only one of the two when they are the same text) and the code in
// parentheses, with " (SQLITE_BUSY)" after a busy error.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kivo::store {

// The text of a failed SQLite call on db (which may be null) that returned rc.
base::Error DatabaseError(sqlite3* db, int rc);

struct StatementCache;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  // Hands the statement back to its connection's cache, reset, or finalizes it.
  ~Statement();

  // Parameters bind in order, one call per "?".
  Statement& Bind(std::string_view text);
  Statement& Bind(std::int64_t number);
  Statement& BindNull();
  // NULL when text is empty.
  Statement& BindTextOrNull(std::string_view text);
  // NULL when number is 0.
  Statement& BindIntOrNull(std::int64_t number);
  Statement& BindBool(bool flag) { return Bind(std::int64_t{flag ? 1 : 0}); }

  // true: a row is ready to read; false: the statement is done. A bind error comes back here.
  base::Result<bool> Step();
  // Steps the statement to its end, for statements that return no rows.
  base::Status Run();
  // Steps through every row, calling onRow(*this) for each; the first failure ends it.
  template <class Fn>
  base::Status ForEachRow(Fn&& onRow) {
    for (;;) {
      auto row = Step();
      if (!row) return base::Fail(row.error());
      if (!*row) return {};
      onRow(*this);
    }
  }

  // Every row as read(*this) gives it.
  template <class ReadFn>
  auto Collect(ReadFn read) -> base::Result<std::vector<decltype(read(*this))>> {
    std::vector<decltype(read(*this))> rows;
    auto status = ForEachRow([&](const Statement& row) { rows.push_back(read(row)); });
    if (!status) return base::Fail(status.error());
    return rows;
  }

  // Makes the statement ready to bind and run again.
  void Reset();

  // Columns of the current row; NULL reads as the empty text or 0.
  std::string Text(int column) const;
  std::int64_t Int(int column) const;
  // true only when the column holds exactly 1.
  bool Flag(int column) const { return Int(column) == 1; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string sql)
      : db_(db), stmt_(stmt), cache_(cache), sql_(std::move(sql)) {}
  void noteBind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;
  std::string sql_;
  int next_ = 1;
  int bindError_ = SQLITE_OK;
};

class Database {
 public:
  // Opens or creates the file at path, with SQLite's defaults: no pragmas, no busy time-out.
  static base::Result<Database> Open(const std::string& path);
  // How long a statement that meets another connection's lock retries before it fails busy.
  void SetBusyTimeout(std::chrono::milliseconds timeout);
  Database() = default;
  Database(Database&&) = default;
  Database& operator=(Database&&) = default;

  // Runs a script of one or more statements in one execution.
  base::Status Exec(const std::string& script);
  // One statement. Statements are kept prepared after use and handed out again for the same text.
  base::Result<Statement> Prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // Closes the connection; its statements must have been finalized.
  base::Status Close();
  bool isOpen() const { return db_ != nullptr; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct CacheDeleter {
    void operator()(StatementCache* cache) const;
  };
  explicit Database(sqlite3* db);
  // Declared in this order so the cached statements are finalized before the connection closes.
  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<StatementCache, CacheDeleter> cache_;
};

// BEGIN on construction through Begin; ROLLBACK on destruction unless Commit succeeded.
class Transaction {
 public:
  static base::Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_), done_(other.done_) { other.done_ = true; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  base::Status Commit();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
  bool done_ = false;
};

}  // namespace kivo::store
