#pragma once
// Thin RAII layer over the SQLite C interface, internal to the store. Every
// return code is checked; any failure raises TDbError carrying the engine's own
// message and result code.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/database.h"

namespace apotrax::store {

class TSqlStatement;

// One open database connection, closed with sqlite3_close_v2.
class TSqlConnection {
 public:
  explicit TSqlConnection(const std::string& path);
  ~TSqlConnection();
  TSqlConnection(const TSqlConnection&) = delete;
  TSqlConnection& operator=(const TSqlConnection&) = delete;

  sqlite3* Handle() const { return db_; }
  // Runs one or more statements; throws on the first failure.
  void Exec(const std::string& sql);
  // Runs one or more statements and ignores the outcome (pragma batches).
  void ExecUnchecked(const std::string& sql) noexcept;
  std::unique_ptr<TSqlStatement> Prepare(const std::string& sql, bool persistent);
  std::string LastError() const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement with bind-by-name and column reads by name.
class TSqlStatement {
 public:
  TSqlStatement(sqlite3* db, sqlite3_stmt* stmt);
  ~TSqlStatement();
  TSqlStatement(const TSqlStatement&) = delete;
  TSqlStatement& operator=(const TSqlStatement&) = delete;

  // Binding a name the statement does not contain is a programming error and throws.
  TSqlStatement& Bind(std::string_view name, std::int64_t value);
  TSqlStatement& Bind(std::string_view name, int value) { return Bind(name, static_cast<std::int64_t>(value)); }
  TSqlStatement& Bind(std::string_view name, double value);
  TSqlStatement& Bind(std::string_view name, std::string_view value);
  TSqlStatement& Bind(std::string_view name, const char* value) { return Bind(name, std::string_view(value)); }
  TSqlStatement& Bind(std::string_view name, const std::string& value) { return Bind(name, std::string_view(value)); }
  TSqlStatement& BindNull(std::string_view name);

  // Advances; true when a row is available, false when done. Throws on error.
  bool Step();
  // Resets the statement and clears its bindings so it can be reused.
  void Reset() noexcept;

  int ColumnIndex(std::string_view name) const;  // -1 when absent
  bool IsNull(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  double Real(std::string_view name) const;
  std::string Text(std::string_view name) const;
  sqlite3_stmt* Raw() const { return stmt_; }

 private:
  int ParamIndex(std::string_view name) const;
  int RequireColumn(std::string_view name) const;
  void Check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::unordered_map<std::string, int> columns_;
};

// Resets a reused statement (and clears its bindings) when the scope ends,
// whether the work succeeded or threw.
class TStatementUse {
 public:
  explicit TStatementUse(TSqlStatement& stmt) : stmt_(stmt) {}
  ~TStatementUse() { stmt_.Reset(); }
  TStatementUse(const TStatementUse&) = delete;
  TStatementUse& operator=(const TStatementUse&) = delete;
  TSqlStatement* operator->() { return &stmt_; }
  TSqlStatement& operator*() { return stmt_; }

 private:
  TSqlStatement& stmt_;
};

}  // namespace apotrax::store
