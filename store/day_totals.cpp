// Per-day sales and refund totals, kept by the store itself.
//
// sales_day_totals holds, for each local day (the first ten characters of the
// stored time) and each stored payment or refund mode, the number of sales
// and their amounts, and the number of refunds and their amount. Amounts are
// whole cents: each stored amount rounded to the cent (SQLite's ROUND, half
// away from zero) and added as integers, so any set of days adds up exactly
// to what one pass over the sales gives with the same rounding, in any order.
//
// Triggers on dispense_sales and customer_refunds keep the table in the same
// transaction as the change that moves it: a checkout, a refund, a sale
// corrected through the sqlite3 shell, an import of rows. A removal is added
// as negative amounts, so the days stay the exact sum of what is stored even
// if a row had been missing. The version step fills the table once from the
// full tables; EnsureDayTotals rebuilds it whenever a trigger is found missing
// (a store whose triggers were dropped by hand), at open and after any change
// made through another connection.
#include <cstdio>
#include <string>
#include <vector>

#include "store/db_impl.h"
#include "store/indicators.h"

namespace apotrax::store {
namespace {

// A stored amount as whole cents; a NULL counts as nothing, as SUM skips it.
std::string Cents(const std::string& column) {
  return "CAST(ROUND(COALESCE(" + column + ", 0) * 100) AS INTEGER)";
}

constexpr const char* kTotalsColumns =
    "day, mode, sale_count, revenue_cents, cost_cents, exempt_cents, taxable_cents, vat_cents, refund_count, "
    "refund_cents";

// Adds one row's figures (negated when sign is "-") to its day and mode.
std::string AddSale(const char* row, const char* sign) {
  const std::string r = row;
  return std::string("INSERT INTO sales_day_totals (") + kTotalsColumns + ") VALUES (substr(" + r +
         ".created_at, 1, 10), " + r + ".payment_mode, " + sign + "1, " + sign + Cents(r + ".total_kes") + ", " + sign +
         Cents(r + ".total_cost_kes") + ", " + sign + Cents(r + ".exempt_subtotal_kes") + ", " + sign +
         Cents(r + ".taxable_net_kes") + ", " + sign + Cents(r + ".vat16_kes") +
         ", 0, 0) ON CONFLICT (day, mode) DO UPDATE SET sale_count = sale_count + excluded.sale_count, "
         "revenue_cents = revenue_cents + excluded.revenue_cents, cost_cents = cost_cents + excluded.cost_cents, "
         "exempt_cents = exempt_cents + excluded.exempt_cents, taxable_cents = taxable_cents + "
         "excluded.taxable_cents, vat_cents = vat_cents + excluded.vat_cents;";
}

std::string AddRefund(const char* row, const char* sign) {
  const std::string r = row;
  return std::string("INSERT INTO sales_day_totals (") + kTotalsColumns + ") VALUES (substr(" + r +
         ".created_at, 1, 10), " + r + ".refund_mode, 0, 0, 0, 0, 0, 0, " + sign + "1, " + sign +
         Cents(r + ".total_kes") +
         ") ON CONFLICT (day, mode) DO UPDATE SET refund_count = refund_count + excluded.refund_count, "
         "refund_cents = refund_cents + excluded.refund_cents;";
}

// Only the columns the totals read: an update of anything else (notes, a
// flag) costs nothing.
constexpr const char* kSaleColumns =
    "created_at, payment_mode, total_kes, total_cost_kes, exempt_subtotal_kes, taxable_net_kes, vat16_kes";
constexpr const char* kRefundColumns = "created_at, refund_mode, total_kes";

constexpr const char* kTriggerNames[] = {"day_totals_sale_insert",   "day_totals_sale_update",
                                         "day_totals_sale_delete",   "day_totals_refund_insert",
                                         "day_totals_refund_update", "day_totals_refund_delete"};

std::vector<std::string> TriggerStatements() {
  return {
      std::string("CREATE TRIGGER IF NOT EXISTS day_totals_sale_insert AFTER INSERT ON dispense_sales BEGIN ") +
          AddSale("NEW", "") + " END;",
      std::string("CREATE TRIGGER IF NOT EXISTS day_totals_sale_update AFTER UPDATE OF ") + kSaleColumns +
          " ON dispense_sales BEGIN " + AddSale("OLD", "-") + " " + AddSale("NEW", "") + " END;",
      std::string("CREATE TRIGGER IF NOT EXISTS day_totals_sale_delete AFTER DELETE ON dispense_sales BEGIN ") +
          AddSale("OLD", "-") + " END;",
      std::string("CREATE TRIGGER IF NOT EXISTS day_totals_refund_insert AFTER INSERT ON customer_refunds BEGIN ") +
          AddRefund("NEW", "") + " END;",
      std::string("CREATE TRIGGER IF NOT EXISTS day_totals_refund_update AFTER UPDATE OF ") + kRefundColumns +
          " ON customer_refunds BEGIN " + AddRefund("OLD", "-") + " " + AddRefund("NEW", "") + " END;",
      std::string("CREATE TRIGGER IF NOT EXISTS day_totals_refund_delete AFTER DELETE ON customer_refunds BEGIN ") +
          AddRefund("OLD", "-") + " END;",
  };
}

constexpr const char* kCreateTotalsSql =
    "CREATE TABLE IF NOT EXISTS sales_day_totals (  id INTEGER PRIMARY KEY,  day TEXT NOT NULL,  mode TEXT NOT "
    "NULL,  sale_count INTEGER NOT NULL DEFAULT 0,  revenue_cents INTEGER NOT NULL DEFAULT 0,  cost_cents INTEGER "
    "NOT NULL DEFAULT 0,  exempt_cents INTEGER NOT NULL DEFAULT 0,  taxable_cents INTEGER NOT NULL DEFAULT 0,  "
    "vat_cents INTEGER NOT NULL DEFAULT 0,  refund_count INTEGER NOT NULL DEFAULT 0,  refund_cents INTEGER NOT "
    "NULL DEFAULT 0,  UNIQUE (day, mode));";

// A day's controlled-register rows are counted by time.
constexpr const char* kRegisterIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_register_dispensed ON controlled_register(dispensed_at);";

std::string RecomputeSql() {
  return std::string("DELETE FROM sales_day_totals; INSERT INTO sales_day_totals (") + kTotalsColumns +
         ") SELECT day, mode, SUM(sc), SUM(rev), SUM(cost), SUM(exm), SUM(txn), SUM(vat), SUM(rc), SUM(ra) FROM ("
         "SELECT substr(created_at, 1, 10) AS day, payment_mode AS mode, 1 AS sc, " +
         Cents("total_kes") + " AS rev, " + Cents("total_cost_kes") + " AS cost, " + Cents("exempt_subtotal_kes") +
         " AS exm, " + Cents("taxable_net_kes") + " AS txn, " + Cents("vat16_kes") +
         " AS vat, 0 AS rc, 0 AS ra FROM dispense_sales UNION ALL SELECT substr(created_at, 1, 10), refund_mode, 0, "
         "0, 0, 0, 0, 0, 1, " +
         Cents("total_kes") + " FROM customer_refunds) GROUP BY day, mode;";
}

void MustWrite(TApotraxDB::TImpl& impl, const std::function<void()>& body) {
  const base::TResult<> done = impl.RunWrite(body);
  if (!done) throw TDbError("The per-day sales totals could not be rebuilt: " + done.Refusal().message);
}

std::int64_t CountOf(TSqlConnection& conn, const std::string& sql) {
  auto st = conn.Prepare(sql, /*persistent=*/false);
  return st->Step() ? st->Int("n") : 0;
}

}  // namespace

void MigrateToDayTotals(TSqlConnection& conn) {
  conn.Exec(kCreateTotalsSql);
  conn.Exec(kRegisterIndexSql);
  // Filled from the full tables before the triggers exist, so nothing is
  // counted twice; on a file that already has the table this rebuilds it.
  conn.Exec(RecomputeSql());
  for (const std::string& statement : TriggerStatements()) conn.Exec(statement);
}

bool DayTotalsKept(TSqlConnection& conn) {
  std::string names;
  for (const char* name : kTriggerNames) names += std::string(names.empty() ? "'" : ", '") + name + "'";
  return CountOf(conn, "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'trigger' AND name IN (" + names + ");") ==
             static_cast<std::int64_t>(std::size(kTriggerNames)) &&
         CountOf(conn, "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'sales_day_totals';") ==
             1;
}

bool EnsureDayTotals(TApotraxDB::TImpl& impl) {
  if (DayTotalsKept(impl.conn)) return false;
  std::fprintf(stderr, "apotrax-pos: the per-day sales totals were not being kept; they are rebuilt now\n");
  MustWrite(impl, [&] { MigrateToDayTotals(impl.conn); });
  return true;
}

void RecomputeDayTotals(TApotraxDB::TImpl& impl) {
  MustWrite(impl, [&] { impl.conn.Exec(RecomputeSql()); });
}

}  // namespace apotrax::store
