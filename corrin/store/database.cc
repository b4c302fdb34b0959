/*
 * Wraps SQLite's C calls so that handles are released by destructors and failures come back as
 * errors. Database::Prepare takes an idle statement from the connection's cache or compiles a new
 * one; the Statement is bound, stepped and read, and its destructor puts it back or finalizes it.
 * The cache belongs to the Database and statements hold plain pointers to it, so they must be gone
 * before the Database closes or is destroyed.
 */
#include "corrin/store/database.h"

#include <string>
#include <unordered_map>
#include <utility>

namespace kivo::store {

// For rc 5 with the same text from both calls the result is "database is locked (5)
// (SQLITE_BUSY)". The connection's message describes its latest call, so this must run before
// another call on db.
base::Error DatabaseError(sqlite3* db, int rc) {
  std::string description = sqlite3_errstr(rc);
  std::string message = db != nullptr ? sqlite3_errmsg(db) : description;
  std::string text = description == message ? description : description + ": " + message;
  text += " (" + std::to_string(rc) + ")";
  // The low byte of an extended code is its primary code: 517 & 0xff is 5, SQLITE_BUSY.
  if ((rc & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return base::Error(std::move(text));
}

// Idle prepared statements of one connection by their text; at most kMax are kept.
struct StatementCache {
  static constexpr std::size_t kMax = 64;
  // Holds only statements not in use, so an entry here never belongs to a live Statement.
  std::unordered_map<std::string, sqlite3_stmt*> idle;

  ~StatementCache() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
  }
};

// Defined here because the header only declares StatementCache, and delete needs the complete type
// to run its destructor.
void Database::CacheDeleter::operator()(StatementCache* cache) const { delete cache; }

Database::Database(sqlite3* db) : db_(db), cache_(new StatementCache) {}

// Emptying the other's stmt_ makes its destructor do nothing; otherwise both would release the
// same statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(other.cache_),
      sql_(std::move(other.sql_)),
      next_(other.next_),
      bindError_(other.bindError_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // The cache keeps one idle statement per text. When two Statements of the same text were live at
  // once, the second to end is finalized, as is any that finds the cache full.
  if (cache_ != nullptr && cache_->idle.size() < StatementCache::kMax && !cache_->idle.contains(sql_)) {
    // The reset ends a query left half read, which would otherwise hold its lock while idle;
    // clearing the bindings keeps old values out of the next use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->idle.emplace(std::move(sql_), stmt_);
    return;
  }
  sqlite3_finalize(stmt_);
}

void Statement::noteBind(int rc) {
  // Keeps the first error, since Bind calls are chained without a check. The position moves on
  // even after a failure, so later values still go to their own parameters.
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  ++next_;
}

Statement& Statement::Bind(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once Bind returns.
  noteBind(sqlite3_bind_text64(stmt_, next_, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(std::int64_t number) {
  noteBind(sqlite3_bind_int64(stmt_, next_, number));
  return *this;
}

Statement& Statement::BindNull() {
  noteBind(sqlite3_bind_null(stmt_, next_));
  return *this;
}

Statement& Statement::BindTextOrNull(std::string_view text) {
  return text.empty() ? BindNull() : Bind(text);
}

Statement& Statement::BindIntOrNull(std::int64_t number) {
  return number == 0 ? BindNull() : Bind(number);
}

base::Result<bool> Statement::Step() {
  // A statement whose binding failed is never run with a parameter missing.
  if (bindError_ != SQLITE_OK) return base::Fail(DatabaseError(db_, bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(DatabaseError(db_, rc));
}

base::Status Statement::Run() {
  return ForEachRow([](const Statement&) {});
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // SQLite numbers parameters from 1.
  next_ = 1;
  bindError_ = SQLITE_OK;
}

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  // The length is asked for after the text, because fetching the text may convert the column;
  // using it keeps any zero bytes inside the text.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

base::Result<Database> Database::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) return base::Fail(DatabaseError(raw, rc));
  // From here on calls return extended codes, which the error texts show.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

void Database::SetBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

base::Status Database::Exec(const std::string& script) {
  int rc = sqlite3_exec(db_.get(), script.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(DatabaseError(db_.get(), rc));
  return {};
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  std::string text(sql);
  if (auto it = cache_->idle.find(text); it != cache_->idle.end()) {
    sqlite3_stmt* stmt = it->second;
    // Taking the statement out of the cache keeps a second Prepare of the same text from sharing
    // it while it is in use.
    cache_->idle.erase(it);
    return Statement(db_.get(), stmt, cache_.get(), std::move(text));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(DatabaseError(db_.get(), rc));
  }
  return Statement(db_.get(), stmt, cache_.get(), std::move(text));
}

std::int64_t Database::Changes() const { return sqlite3_changes64(db_.get()); }

base::Status Database::Close() {
  if (!db_) return {};
  // Finalizes the idle statements, since sqlite3_close refuses while any remain. The new empty
  // cache keeps cache_ valid if closing fails.
  cache_.reset(new StatementCache);
  int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) return base::Fail(DatabaseError(db_.get(), rc));
  // Gives up the handle only after a successful close, so the deleter does not close it again;
  // after a failure the connection stays open and owned.
  db_.release();
  return {};
}

base::Result<Transaction> Transaction::Begin(Database& db) {
  // When BEGIN fails no Transaction is made, so nothing is rolled back.
  if (auto status = db.Exec("BEGIN"); !status) return base::Fail(status.error());
  return Transaction(db);
}

base::Status Transaction::Commit() {
  auto status = db_->Exec("COMMIT");
  // Set only on success, so after a failed COMMIT the destructor still tries a ROLLBACK.
  if (status) done_ = true;
  return status;
}

Transaction::~Transaction() {
  if (done_) return;
  // A failed COMMIT may already have ended the transaction; ROLLBACK then has nothing to do.
  (void)db_->Exec("ROLLBACK");
}

}  // namespace kivo::store
