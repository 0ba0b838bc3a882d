#pragma once
// Internal to the store's source files: the connection, the statement cache
// and the one store transaction.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/sqlite_wrap.h"
#include "store/udb.h"

namespace apotrax::store {

struct TApotraxDB::TImpl {
  explicit TImpl(const std::string& path) : database_path(path), conn(path) {}

  std::string database_path;
  TSqlConnection conn;
  std::unordered_map<std::string, std::unique_ptr<TSqlStatement>> statements;
  bool transaction_open = false;
  bool in_write = false;     // a write operation is running
  int live_results = 0;      // OpenQuery result sets not yet released

  // The statement for this SQL text, prepared on first use and reused after.
  TSqlStatement& Prepared(const std::string& sql);

  void BeginIfNeeded();
  void Commit();
  void Rollback() noexcept;

  // Runs one write operation inside the store transaction: begins it when
  // none is open, commits at the end. A TDbError rolls everything back and
  // becomes the refusal message; other exceptions roll back and propagate.
  bool RunWrite(std::string& message, const std::function<void()>& body);

  // Change tracking and the kept indicator figures (kpis.cpp), created on
  // first use. Declared last so it goes first, while the connection it
  // watches is still open.
  struct TDerivedFigures;
  std::shared_ptr<TDerivedFigures> derived;
};

}  // namespace apotrax::store
