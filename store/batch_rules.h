#pragma once
// Internal to the store (and the benchmark's raw copies of the store's
// statements): the SQL form of the one rule for stock that may be sold (see
// IsUsableBatch in catalogue.h). Statements that count, sum or list usable or
// blocked stock are built from these fragments, with the date bound as :today,
// so the rule is written once.
#include <string>

namespace apotrax::store {

// `alias` is the table alias with its dot ("b.") or empty.
inline std::string UsableBatchSql(const std::string& alias) {
  return alias + "status='ACTIVE' AND " + alias + "expiry_date >= :today";
}
inline std::string BlockedBatchSql(const std::string& alias) {
  return "(" + alias + "expiry_date < :today OR " + alias + "status='QUARANTINED')";
}

}  // namespace apotrax::store
