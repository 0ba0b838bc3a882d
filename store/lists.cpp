// The list reads of the screens, reports and exports.
#include "store/lists.h"

#include "store/batch_rules.h"
#include "store/database.h"

namespace apotrax::store {
namespace {

// The products with their stock; the filter (empty or " WHERE ...") goes
// before the grouping, so a narrowed read computes every column with the same
// expressions as the full list.
std::string ShelfProductsSql(const std::string& filter) {
  static const std::string head =
      "SELECT p.*,  COALESCE(SUM(CASE WHEN " + UsableBatchSql("b.") +
      " THEN b.qty_remaining ELSE 0 END), 0) AS avail_qty,  COALESCE(SUM(CASE WHEN b.qty_remaining > 0 AND " +
      BlockedBatchSql("b.") + " THEN b.qty_remaining ELSE 0 END), 0) AS exp_qty,  COALESCE(MIN(CASE WHEN " +
      "b.qty_remaining > 0 AND " + UsableBatchSql("b.") +
      " THEN b.expiry_date ELSE NULL END), '') AS next_exp FROM products p LEFT JOIN stock_batches b ON "
      "b.product_id = p.id";
  return head + filter + " GROUP BY p.id ORDER BY p.product_name ASC;";
}

// The batches with units left; the condition (empty or " AND ...") narrows them.
std::string StockedBatchesSql(const std::string& condition) {
  return "SELECT b.*, p.sku_code, p.product_name, p.unit_label FROM stock_batches b JOIN products p ON p.id = "
         "b.product_id WHERE b.qty_remaining > 0" +
         condition + " ORDER BY b.expiry_date ASC, b.id ASC;";
}

constexpr const char* kBatchOwnersSql = "SELECT id, product_id FROM stock_batches";
constexpr const char* kRecentSalesSql =
    "SELECT s.*, (SELECT COUNT(*) FROM dispense_items i WHERE i.sale_id = s.id) AS item_cnt FROM dispense_sales s "
    "ORDER BY s.id DESC LIMIT 50;";
constexpr const char* kSalesRegisterSql = "SELECT * FROM dispense_sales ORDER BY id DESC;";
constexpr const char* kSalesAuditSql = "SELECT * FROM dispense_sales ORDER BY id ASC;";
constexpr const char* kRecentControlledSql = "SELECT * FROM controlled_register ORDER BY id DESC LIMIT 60;";
constexpr const char* kControlledRegisterSql = "SELECT * FROM controlled_register ORDER BY id DESC;";
// Sale rows of the register and controlled movements outside a sale
// (adjustments, refunds, disposals), one time line, newest first. A sale row's
// qty_change is the quantity issued, negative.
constexpr const char* kControlledTimelineSql =
    "SELECT * FROM (SELECT 'SALE' AS kind, dispensed_at AS at, receipt_no AS reference, product_name, batch_summary, "
    "client_name, client_phone, prescriber_name, -qty AS qty_change, balance_after, '' AS actor, '' AS note, 1 AS "
    "src, id FROM controlled_register UNION ALL SELECT kind, moved_at, reference, product_name, batch_no, '', '', '', "
    "qty_change, balance_after, actor, note, 2, id FROM controlled_movements) ORDER BY at DESC, src DESC, id DESC;";
constexpr const char* kRefundsRegisterSql = "SELECT * FROM customer_refunds ORDER BY id DESC;";
// What a batch with units left is worth at cost, by where it stands on :today:
// "QUARANTINED", "EXPIRED", "INACTIVE" (any other status) or its expiry month
// "yyyy-mm".
constexpr const char* kExpiryValueSql =
    "SELECT CASE WHEN status = 'QUARANTINED' THEN 'QUARANTINED' WHEN expiry_date < :today THEN 'EXPIRED' WHEN "
    "status <> 'ACTIVE' THEN 'INACTIVE' ELSE substr(expiry_date, 1, 7) END AS bucket, COUNT(*) AS batches, "
    "COALESCE(SUM(qty_remaining * cost_price_kes), 0) AS value_kes FROM stock_batches WHERE qty_remaining > 0 GROUP "
    "BY bucket ORDER BY bucket;";
constexpr const char* kRefillsSql = "SELECT * FROM patient_refills ORDER BY next_refill_date ASC, id DESC;";
constexpr const char* kRecentReturnsSql = "SELECT * FROM supplier_returns ORDER BY id DESC LIMIT 100;";

// "column IN (1,2,3)": the ids are numbers the program read itself, never input.
std::string IdsIn(const char* column, TIds ids) {
  std::string out = column;
  out += " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ')';
  return out;
}

}  // namespace

std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today) {
  return db.OpenQuery(ShelfProductsSql(""), {{"today", today}});
}

std::unique_ptr<TQueryResult> ReadShelfProducts(TApotraxDB& db, const std::string& today, TIds product_ids) {
  return db.OpenQuery(ShelfProductsSql(" WHERE " + IdsIn("p.id", product_ids)), {{"today", today}});
}

std::unique_ptr<TQueryResult> ReadStockedBatches(TApotraxDB& db) {
  return db.OpenQuery(StockedBatchesSql(""));
}

std::unique_ptr<TQueryResult> ReadStockedBatchesById(TApotraxDB& db, TIds batch_ids) {
  return db.OpenQuery(StockedBatchesSql(" AND " + IdsIn("b.id", batch_ids)));
}

std::unique_ptr<TQueryResult> ReadStockedBatchesOfProducts(TApotraxDB& db, TIds product_ids) {
  return db.OpenQuery(StockedBatchesSql(" AND " + IdsIn("b.product_id", product_ids)));
}

std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db) {
  return db.OpenQuery(std::string(kBatchOwnersSql) + ";");
}

std::unique_ptr<TQueryResult> ReadBatchOwners(TApotraxDB& db, TIds batch_ids) {
  return db.OpenQuery(std::string(kBatchOwnersSql) + " WHERE " + IdsIn("id", batch_ids) + ";");
}

std::unique_ptr<TQueryResult> ReadRecentSales(TApotraxDB& db) {
  return db.OpenQuery(kRecentSalesSql);
}

std::unique_ptr<TQueryResult> ReadSalesRegister(TApotraxDB& db) {
  return db.OpenQuery(kSalesRegisterSql);
}

std::unique_ptr<TQueryResult> ReadSalesAudit(TApotraxDB& db) {
  return db.OpenQuery(kSalesAuditSql);
}

std::unique_ptr<TQueryResult> ReadRecentControlledEntries(TApotraxDB& db) {
  return db.OpenQuery(kRecentControlledSql);
}

std::unique_ptr<TQueryResult> ReadControlledRegister(TApotraxDB& db) {
  return db.OpenQuery(kControlledRegisterSql);
}

std::unique_ptr<TQueryResult> ReadRefills(TApotraxDB& db) {
  return db.OpenQuery(kRefillsSql);
}

std::unique_ptr<TQueryResult> ReadRecentSupplierReturns(TApotraxDB& db) {
  return db.OpenQuery(kRecentReturnsSql);
}

std::unique_ptr<TQueryResult> ReadControlledTimeline(TApotraxDB& db) {
  return db.OpenQuery(kControlledTimelineSql);
}

std::unique_ptr<TQueryResult> ReadRefundsRegister(TApotraxDB& db) {
  return db.OpenQuery(kRefundsRegisterSql);
}

std::unique_ptr<TQueryResult> ReadStockValueByExpiry(TApotraxDB& db, const std::string& today) {
  return db.OpenQuery(kExpiryValueSql, {{"today", today}});
}

}  // namespace apotrax::store
