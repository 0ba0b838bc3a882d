/*
 * Wraps a SQLite connection and its prepared statements so that they are released by destructors
 * and failures become TDbError. A connection prepares a statement, which is then bound by name,
 * stepped and read by column name, and reset before its next use. Statements keep the raw
 * connection handle to fetch error messages, so the connection must stay open while they are in
 * use.
 */
#include "store/sqlite_wrap.h"

namespace apotrax::store {

TSqlConnection::TSqlConnection(const std::string& path) {
  // With NOMUTEX SQLite does not lock the connection itself, so callers must keep threads from
  // using it at the same time.
  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message; it is null when SQLite
    // could not allocate one. The text is copied before the close makes it invalid.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // The destructor does not run when a constructor throws, so the handle is closed here.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw TDbError("Cannot open database " + path + ": " + message, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
}

TSqlConnection::~TSqlConnection() {
  if (db_) sqlite3_close_v2(db_);
}

std::string TSqlConnection::LastError() const {
  return db_ ? sqlite3_errmsg(db_) : "database is closed";
}

void TSqlConnection::Exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw TDbError(message, rc);
  }
}

void TSqlConnection::ExecUnchecked(const std::string& sql) noexcept {
  char* err = nullptr;
  sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  // Freeing a null pointer does nothing, so success needs no separate case.
  sqlite3_free(err);
}

std::unique_ptr<TSqlStatement> TSqlConnection::Prepare(const std::string& sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  // The length includes the closing zero, which spares SQLite a copy of the text. Only the first
  // statement in the text is compiled.
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1,
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) throw TDbError(sqlite3_errmsg(db_), rc);
  // Blank text or a lone comment compiles without error but yields no statement.
  if (!stmt) throw TDbError("empty SQL statement", SQLITE_MISUSE);
  return std::make_unique<TSqlStatement>(db_, stmt);
}

// Takes over the statement, which the destructor finalizes. Column positions are looked up once
// here, so reads by name need no search through SQLite.
TSqlStatement::TSqlStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name) columns_.emplace(name, i);  // the first column of a name wins
  }
}

TSqlStatement::~TSqlStatement() {
  sqlite3_finalize(stmt_);
}

void TSqlStatement::Check(int rc) const {
  if (rc != SQLITE_OK) throw TDbError(sqlite3_errmsg(db_), rc);
}

// Callers pass the name without its colon: "rno" finds ":rno". SQLite numbers parameters from 1,
// so 0 means not found.
int TSqlStatement::ParamIndex(std::string_view name) const {
  std::string full = ":" + std::string(name);
  int index = sqlite3_bind_parameter_index(stmt_, full.c_str());
  if (index == 0) throw TDbError("statement has no parameter " + full, SQLITE_RANGE);
  return index;
}

TSqlStatement& TSqlStatement::Bind(std::string_view name, std::int64_t value) {
  Check(sqlite3_bind_int64(stmt_, ParamIndex(name), value));
  return *this;
}

TSqlStatement& TSqlStatement::Bind(std::string_view name, double value) {
  Check(sqlite3_bind_double(stmt_, ParamIndex(name), value));
  return *this;
}

TSqlStatement& TSqlStatement::Bind(std::string_view name, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as a trimmed string may be
  // bound.
  Check(sqlite3_bind_text64(stmt_, ParamIndex(name), value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

TSqlStatement& TSqlStatement::BindNull(std::string_view name) {
  Check(sqlite3_bind_null(stmt_, ParamIndex(name)));
  return *this;
}

bool TSqlStatement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw TDbError(sqlite3_errmsg(db_), rc);
}

// Resetting alone would keep the old values bound; clearing sets them to NULL.
void TSqlStatement::Reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int TSqlStatement::ColumnIndex(std::string_view name) const {
  auto it = columns_.find(std::string(name));
  return it == columns_.end() ? -1 : it->second;
}

int TSqlStatement::RequireColumn(std::string_view name) const {
  int index = ColumnIndex(name);
  if (index < 0) throw TDbError("no such result column: " + std::string(name), SQLITE_RANGE);
  return index;
}

bool TSqlStatement::IsNull(std::string_view name) const {
  return sqlite3_column_type(stmt_, RequireColumn(name)) == SQLITE_NULL;
}

// SQLite reads NULL as 0 here; use IsNull where the difference matters.
std::int64_t TSqlStatement::Int(std::string_view name) const {
  return sqlite3_column_int64(stmt_, RequireColumn(name));
}

double TSqlStatement::Real(std::string_view name) const {
  return sqlite3_column_double(stmt_, RequireColumn(name));
}

std::string TSqlStatement::Text(std::string_view name) const {
  int index = RequireColumn(name);
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return {};
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its length.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

}  // namespace apotrax::store
