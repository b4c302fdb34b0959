#include "corrin/store/database.h"

#include <string>

namespace kivo::store {

base::Error DatabaseError(sqlite3* db, int rc) {
  std::string description = sqlite3_errstr(rc);
  std::string message = db != nullptr ? sqlite3_errmsg(db) : description;
  std::string text = description == message ? description : description + ": " + message;
  text += " (" + std::to_string(rc) + ")";
  if ((rc & 0xff) == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return base::Error(std::move(text));
}

void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  ++next_;
}

Statement& Statement::Bind(std::string_view text) {
  noteBind(sqlite3_bind_text64(stmt_.get(), next_, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(std::int64_t number) {
  noteBind(sqlite3_bind_int64(stmt_.get(), next_, number));
  return *this;
}

Statement& Statement::BindNull() {
  noteBind(sqlite3_bind_null(stmt_.get(), next_));
  return *this;
}

Statement& Statement::BindTextOrNull(std::string_view text) {
  return text.empty() ? BindNull() : Bind(text);
}

Statement& Statement::BindIntOrNull(std::int64_t number) {
  return number == 0 ? BindNull() : Bind(number);
}

base::Result<bool> Statement::Step() {
  if (bindError_ != SQLITE_OK) return base::Fail(DatabaseError(db_, bindError_));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(DatabaseError(db_, rc));
}

base::Status Statement::Run() {
  return ForEachRow([](const Statement&) {});
}

std::string Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

base::Result<Database> Database::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) return base::Fail(DatabaseError(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

base::Status Database::Exec(const std::string& script) {
  int rc = sqlite3_exec(db_.get(), script.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Fail(DatabaseError(db_.get(), rc));
  return {};
}

base::Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(DatabaseError(db_.get(), rc));
  }
  return Statement(db_.get(), stmt);
}

std::int64_t Database::Changes() const { return sqlite3_changes64(db_.get()); }

base::Status Database::Close() {
  if (!db_) return {};
  int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) return base::Fail(DatabaseError(db_.get(), rc));
  db_.release();
  return {};
}

base::Result<Transaction> Transaction::Begin(Database& db) {
  if (auto status = db.Exec("BEGIN"); !status) return base::Fail(status.error());
  return Transaction(db);
}

base::Status Transaction::Commit() {
  auto status = db_->Exec("COMMIT");
  if (status) done_ = true;
  return status;
}

Transaction::~Transaction() {
  if (done_) return;
  // A failed COMMIT may already have ended the transaction; ROLLBACK then has nothing to do.
  (void)db_->Exec("ROLLBACK");
}

}  // namespace kivo::store
