// Dashboard indicators: sales totals over the life of the database and the
// health of the shelf, the controlled register and chronic refills. Recomputed
// on every call; the state snapshot asks for them on every refresh.
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "store/db_impl.h"

namespace apotrax::store {
namespace {

// An aggregate without GROUP BY gives one row even on an empty table, where COALESCE turns the
// NULL sums into 0. A mode naming both channels is added to both: a 500 sale paid as "Cash +
// M-Pesa" adds 500 to mp, 500 to cs and nothing to ins, so the three channels can add up to more
// than rev. Refunds are not subtracted here.
constexpr const char* kSalesTotalsSql =
    "SELECT COUNT(*) AS cnt, COALESCE(SUM(total_kes),0) AS rev, COALESCE(SUM(total_kes - total_cost_kes),0) AS gp, "
    "COALESCE(SUM(exempt_subtotal_kes),0) AS exm, COALESCE(SUM(taxable_net_kes),0) AS txn, "
    "COALESCE(SUM(vat16_kes),0) AS vat, COALESCE(SUM(CASE WHEN UPPER(payment_mode) LIKE '%M-PESA%' THEN total_kes "
    "ELSE 0 END),0) AS mp, COALESCE(SUM(CASE WHEN UPPER(payment_mode) LIKE '%CASH%' THEN total_kes ELSE 0 END),0) AS "
    "cs, COALESCE(SUM(CASE WHEN UPPER(payment_mode) NOT LIKE '%M-PESA%' AND UPPER(payment_mode) NOT LIKE '%CASH%' "
    "THEN total_kes ELSE 0 END),0) AS ins FROM dispense_sales;";

constexpr const char* kProductCountSql = "SELECT COUNT(*) AS cnt FROM products;";

// Filled with today, today, the warning date, today.
constexpr const char* kBatchHealthSqlFormat =
    "SELECT  COALESCE(SUM(CASE WHEN status='ACTIVE' AND qty_remaining > 0 AND expiry_date >= '%s' THEN 1 ELSE 0 "
    "END),0) AS act, COALESCE(SUM(CASE WHEN status='ACTIVE' AND qty_remaining > 0 AND expiry_date >= '%s' AND "
    "expiry_date <= '%s' THEN 1 ELSE 0 END),0) AS near_exp, COALESCE(SUM(CASE WHEN qty_remaining > 0 AND "
    "(expiry_date < '%s' OR status='QUARANTINED') THEN 1 ELSE 0 END),0) AS exp_cnt FROM stock_batches;";

// Filled with today.
constexpr const char* kLowStockSqlFormat =
    "SELECT COUNT(*) AS cnt FROM (  SELECT p.id, p.reorder_level,   COALESCE(SUM(CASE WHEN b.status='ACTIVE' AND "
    "b.expiry_date >= '%s' THEN b.qty_remaining ELSE 0 END),0) AS avail   FROM products p LEFT JOIN stock_batches b "
    "ON b.product_id = p.id   GROUP BY p.id HAVING avail <= p.reorder_level);";

constexpr const char* kControlledCountSql = "SELECT COUNT(*) AS cnt FROM controlled_register;";

// Filled with the refill horizon; the doubled percent signs become single ones.
constexpr const char* kDueRefillsSqlFormat =
    "SELECT COUNT(*) AS cnt FROM patient_refills WHERE UPPER(status) NOT IN ('COMPLETED', 'STOPPED') AND "
    "(next_refill_date <= '%s' OR UPPER(status) LIKE '%%DUE%%');";

// Days ahead within which a chronic refill counts as due.
constexpr int kRefillHorizonDays = 7;

// The arguments must match the conversions of `format` in number, order and type. The texts are
// pasted in unquoted, so the formats put the SQL quotes around each date themselves.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // The first pass writes nothing and returns the length without the terminator, or a negative
  // number on failure, which leaves `out` empty.
  const int size = std::snprintf(nullptr, 0, format, args...);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  // The extra byte lets snprintf end its text on the string's own terminator; with out.size()
  // alone the last character would be cut off.
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

}  // namespace

// Each query runs in a block of its own, so its cursor is released before the next one opens.
void TApotraxDB::GetDashboardKpis(TDashboardKpis& kpis) {
  // Starting from zeroes keeps figures of an earlier call out of the result when the caller reuses
  // `kpis`.
  kpis = TDashboardKpis{};
  TPharmacySettings settings;
  LoadSettings(settings);

  // Dates are produced here from the engine clock, never taken from input.
  const std::string today = TodayPlusDays(0);
  // The last day that still counts as near expiry: with 30 warning days, a batch expiring in
  // exactly 30 days is near expiry and one expiring in 31 is not.
  const std::string warning_date = TodayPlusDays(settings.expiry_warn_days);
  const std::string refill_horizon = TodayPlusDays(kRefillHorizonDays);

  {
    auto row = OpenQuery(kSalesTotalsSql);
    if (!row->Eof()) {
      kpis.saleCount = static_cast<std::int32_t>(row->Int("cnt"));
      kpis.totalRevenueKES = row->Real("rev");
      kpis.grossProfitKES = row->Real("gp");
      kpis.exemptSalesKES = row->Real("exm");
      kpis.taxableSalesKES = row->Real("txn");
      kpis.vat16OutputKES = row->Real("vat");
      kpis.mpesaTotalKES = row->Real("mp");
      kpis.cashTotalKES = row->Real("cs");
      kpis.insuranceTotalKES = row->Real("ins");
    }
  }
  {
    auto row = OpenQuery(kProductCountSql);
    if (!row->Eof()) kpis.productCount = static_cast<std::int32_t>(row->Int("cnt"));
  }
  {
    auto row = OpenQuery(
        Format(kBatchHealthSqlFormat, today.c_str(), today.c_str(), warning_date.c_str(), today.c_str()));
    if (!row->Eof()) {
      // A batch expiring today is still active. The near-expiry batches are part of the active
      // ones, so the two counts must not be added together.
      kpis.activeBatchCount = static_cast<std::int32_t>(row->Int("act"));
      kpis.nearExpiryBatchCount = static_cast<std::int32_t>(row->Int("near_exp"));
      // A quarantined batch with units left counts here even when its expiry date lies ahead.
      kpis.expiredBatchCount = static_cast<std::int32_t>(row->Int("exp_cnt"));
    }
  }
  {
    // The left join keeps products without any batch, with 0 available. The comparison includes
    // the level itself: 10 units at a reorder level of 10 count as low, 11 do not.
    auto row = OpenQuery(Format(kLowStockSqlFormat, today.c_str()));
    if (!row->Eof()) kpis.lowStockCount = static_cast<std::int32_t>(row->Int("cnt"));
  }
  {
    auto row = OpenQuery(kControlledCountSql);
    if (!row->Eof()) kpis.controlledLogCount = static_cast<std::int32_t>(row->Int("cnt"));
  }
  {
    // There is no lower bound on the date, so overdue refills count too. A status containing "DUE"
    // counts whatever its date, while completed and stopped refills never do.
    auto row = OpenQuery(Format(kDueRefillsSqlFormat, refill_horizon.c_str()));
    if (!row->Eof()) kpis.dueRefillsCount = static_cast<std::int32_t>(row->Int("cnt"));
  }
}

}  // namespace apotrax::store
