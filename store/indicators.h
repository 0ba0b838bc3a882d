#pragma once
// Dashboard indicators and the change tracking that lets callers keep figures
// derived from the data between calls.
#include <cstdint>
#include <string_view>
#include <vector>

namespace apotrax::store {

class TApotraxDB;

struct TDashboardKpis {
  double totalRevenueKES = 0;
  double grossProfitKES = 0;
  double exemptSalesKES = 0;
  double taxableSalesKES = 0;
  double vat16OutputKES = 0;
  double mpesaTotalKES = 0;
  double cashTotalKES = 0;
  double insuranceTotalKES = 0;
  std::int32_t productCount = 0;
  std::int32_t activeBatchCount = 0;
  std::int32_t nearExpiryBatchCount = 0;
  std::int32_t expiredBatchCount = 0;
  std::int32_t lowStockCount = 0;
  std::int32_t saleCount = 0;
  std::int32_t controlledLogCount = 0;
  std::int32_t dueRefillsCount = 0;
};

// Dashboard indicators; database errors throw. The figures are kept between
// calls and reused, or brought up to date from the sales added since, while
// the data they come from and the date are unchanged; the answer is always
// the one a full recomputation gives.
void GetDashboardKpis(TApotraxDB& db, TDashboardKpis& kpis);

// How GetDashboardKpis has answered so far (for tests and benchmarks).
struct TKpiCacheCounters {
  std::uint64_t calls = 0;
  std::uint64_t sales_rescans = 0;      // sales totals computed over every sale
  std::uint64_t sales_extensions = 0;   // sales totals brought up to date from new sales only
  std::uint64_t shelf_rescans = 0;      // shelf figures computed over every batch and product
  std::uint64_t shelf_row_reads = 0;    // shelf figures brought up to date from changed rows only
  std::uint64_t groups_recomputed = 0;  // groups of figures not reused as they were, of five per call
};
TKpiCacheCounters KpiCacheCounters(TApotraxDB& db);

// Change tracking for caches of figures derived from the data: for `table`
// (any table when empty) a number that stays the same while its rows are
// unchanged and moves on when they may have changed, through this store or
// through another connection to the file (a restore). No number is handed
// out twice in the process, not even by different store objects. Database
// errors throw.
std::uint64_t ChangeStamp(TApotraxDB& db, std::string_view table = {});
// The rowids of `table` this store changed after `since` (a ChangeStamp of
// that table), each once, in the order of their latest change. False when
// that is not known (another connection changed the file, or more rows were
// changed than are remembered): the caller must then read everything again.
bool ChangedRowIds(TApotraxDB& db, std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids);

}  // namespace apotrax::store
