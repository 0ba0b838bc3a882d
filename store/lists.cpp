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

}  // namespace apotrax::store
