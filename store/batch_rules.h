#pragma once
// Internal to the store (and the benchmark's raw copies of the store's
// statements): the SQL form of the one rule for stock that may be sold (see
// IsUsableBatch in catalogue.h). Statements that count, sum or list usable or
// blocked stock are built from these fragments, with the date bound as :today,
// so the rule is written once.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace apotrax::store {

class TApotraxDB;
class TQueryResult;

// `alias` is the table alias with its dot ("b.") or empty.
inline std::string UsableBatchSql(const std::string& alias) {
  return alias + "status='ACTIVE' AND " + alias + "expiry_date >= :today";
}
inline std::string BlockedBatchSql(const std::string& alias) {
  return "(" + alias + "expiry_date < :today OR " + alias + "status='QUARANTINED')";
}

// One date a statement names, bound as text: {"today", "2025-03-01"} for :today.
struct TSqlDate {
  std::string_view name;
  std::string_view value;
};

// Runs a read statement built from these fragments with its dates bound by
// name; every name given must appear in the statement. The transaction and
// retry handling are those of TApotraxDB::OpenQuery. Throws TDbError.
std::unique_ptr<TQueryResult> OpenDatedQuery(TApotraxDB& db, const std::string& sql,
                                             std::initializer_list<TSqlDate> dates);

}  // namespace apotrax::store
